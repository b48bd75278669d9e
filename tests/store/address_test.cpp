// Database addresses: a PostgreSQL URI taken apart (and refused when malformed), its keyword form
// for the driver, and the password masked wherever an address is shown.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <string>
#include <vector>

#include "store/address.hpp"
#include "store/database.hpp"
#include "store/engines.hpp"

namespace {

using store::maskPassword;
using store::parsePostgresAddress;

TEST(PostgresAddressTest, PartsAreDecodedAndMissingOnesLeftEmpty) {
    struct Case {
        const char* uri;
        const char *user, *password, *host, *port, *dbname;
        bool hasPassword;
    };
    const Case cases[] = {
        {"postgresql://netdisk:pw@127.0.0.1:5432/nd", "netdisk", "pw", "127.0.0.1", "5432", "nd", true},
        {"postgres://u@db.example:6543/disk", "u", "", "db.example", "6543", "disk", false},
        {"postgresql://u:@h/d", "u", "", "h", "", "d", true},  // an empty password is still one
        {"postgresql://a%40b:p%3Aq%2F%25%20%27x@h/d", "a@b", "p:q/% 'x", "h", "", "d", true},
        {"postgresql://u:p@ss@h/d", "u", "p@ss", "h", "", "d", true},  // the last "@" ends the user part
        {"postgresql://h", "", "", "h", "", "", false},
        {"postgresql://:5433/d", "", "", "", "5433", "d", false},
        {"postgresql:///d", "", "", "", "", "d", false},
        {"postgresql://", "", "", "", "", "", false},
        {"postgresql://%2Fvar%2Frun%2Fpostgresql/d", "", "", "/var/run/postgresql", "", "d", false},
        {"postgresql://[::1]:5432/d", "", "", "::1", "5432", "d", false},
        {"POSTGRESQL://u@h/%E7%BD%91%E7%9B%98", "u", "", "h", "", "网盘", false},
    };
    for (const Case& c : cases) {
        const store::PostgresAddress a = parsePostgresAddress(c.uri);
        EXPECT_EQ(a.user, c.user) << c.uri;
        EXPECT_EQ(a.password, c.password) << c.uri;
        EXPECT_EQ(a.hasPassword, c.hasPassword) << c.uri;
        EXPECT_EQ(a.host, c.host) << c.uri;
        EXPECT_EQ(a.port, c.port) << c.uri;
        EXPECT_EQ(a.dbname, c.dbname) << c.uri;
    }
    const auto q = parsePostgresAddress("postgresql://h/d?sslmode=require&application_name=a%20b&options=");
    const std::vector<std::pair<std::string, std::string>> params = {
        {"sslmode", "require"}, {"application_name", "a b"}, {"options", ""}};
    EXPECT_EQ(q.params, params);
    // The password libpq ends up with, which no message may show: a parameter's, or the user part's first.
    EXPECT_EQ(parsePostgresAddress("postgresql://h/d?password=p%201").secret(), "p 1");
    EXPECT_EQ(parsePostgresAddress("postgresql://u:mine@h/d?password=other").secret(), "mine");
    EXPECT_EQ(parsePostgresAddress("postgresql://u@h/d").secret(), "");
}

TEST(PostgresAddressTest, MalformedAddressesAreRefusedWithoutShowingThePassword) {
    for (const char* uri : {
             "postgresql://u:secret@h:port/d",     // a port that is no number
             "postgresql://u:secret@h:0/d",        // or out of range
             "postgresql://u:secret@h:70000/d",
             "postgresql://u:secret@h:/d",         // an empty one
             "postgresql://u:secret@h/a/b",        // a path that is more than a name
             "postgresql://u:secret@h/d%zz",       // a bad escape
             "postgresql://u:secret@h/d%2",        // a cut-off one
             "postgresql://u:secret@h/d%00",       // a NUL
             "postgresql://u:secret@[::1/d",       // an IPv6 host left open
             "postgresql://u:secret@[::1]x/d",
             "postgresql://u:secret@h/d?sslmode",  // a parameter without a value
             "postgresql://u:secret@h/d?Bad-Key=1",
             "postgresql://u:secret@h/d?=1",
             "postgresql://u:secret@h%20x/d",      // white space in the host
         }) {
        try {
            store::checkAddress(uri);
            ADD_FAILURE() << "accepted " << uri;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("u:***@"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(store::checkAddress(""), std::invalid_argument);
    EXPECT_THROW(store::checkAddress("mysql://u@h/d"), std::invalid_argument);
    EXPECT_THROW(store::ConnectionPool("postgresql://h:x/d", 1), std::invalid_argument);
    // File paths are SQLite's, whatever they hold.
    for (const char* path : {"db.mdb", "/srv/disk/db ?#%.mdb", "postgresql-backup.mdb", "./a:b@c"})
        EXPECT_NO_THROW(store::checkAddress(path)) << path;
}

TEST(PostgresAddressTest, KeywordFormQuotesEveryValueForLibpqAndSoci) {
    EXPECT_EQ(store::keywordForm(parsePostgresAddress("postgresql://netdisk@127.0.0.1:5432/nd")),
              "host='127.0.0.1' port='5432' dbname='nd' user='netdisk' connect_timeout='10'");
    EXPECT_EQ(store::keywordForm(parsePostgresAddress("postgresql://u:it%27s%5C@h/d?connect_timeout=3")),
              "connect_timeout='3' host='h' dbname='d' user='u' password='it\\'s\\\\'");
    // White space would be cut apart before libpq saw it: such a value goes in double quotes too.
    EXPECT_EQ(store::keywordForm(parsePostgresAddress("postgresql://u:a%20b@h/d")),
              "host='h' dbname='d' user='u' password=\"'a b'\" connect_timeout='10'");
    EXPECT_THROW(store::keywordForm(parsePostgresAddress("postgresql://u:a%20%22b@h/d")), std::invalid_argument);
}

TEST(PostgresAddressTest, ThePasswordIsMaskedInEveryForm) {
    struct Case {
        const char* shown;
        const char* masked;
    };
    const Case cases[] = {
        {"postgresql://netdisk:s3cret@127.0.0.1:5432/nd", "postgresql://netdisk:***@127.0.0.1:5432/nd"},
        {"postgresql://u:p%40ss@h/d", "postgresql://u:***@h/d"},
        {"postgresql://u:p@ss@h/d", "postgresql://u:***@h/d"},
        {"postgresql://u:@h/d", "postgresql://u:***@h/d"},
        {"postgresql://u@h/d", "postgresql://u@h/d"},
        {"postgresql://h/d?sslmode=require&password=x&pass%77ord=y", "postgresql://h/d?sslmode=require&password=***&pass%77ord=***"},
        {"postgres://u:broken%zz@h:port", "postgres://u:***@h:port"},
        {"host=h password=s3cret user=u", "host=h password=*** user=u"},
        {"host=h password = 'a \\' b' user=u", "host=h password = *** user=u"},
        {"/srv/db.mdb", "/srv/db.mdb"},
        {"/srv/password=x/db.mdb", "/srv/password=x/db.mdb"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskPassword(c.shown), c.masked) << c.shown;
}

// The keyword form reaches the server intact: a value with spaces and quotes comes back as sent.
TEST(PostgresAddressTest, AnAwkwardValueArrivesAsSent) {
    const auto server = store_test::testPostgres();
    if (!server) GTEST_SKIP() << "NETDISK_TEST_PG is not set";
    store::Database db(store_test::withParam(*server, "application_name=it%27s%20a%20%5C%20name"));
    std::string name;
    db.run([&](soci::session& s) { s << "SHOW application_name", soci::into(name); });
    EXPECT_EQ(name, "it's a \\ name");
}

}  // namespace

namespace {

TEST(S3AddressTest, PartsAreDecodedWithTheDefaultsFilledIn) {
    struct Case {
        const char* uri;
        const char *access, *secret, *host, *port, *bucket, *region, *endpoint;
    };
    const Case cases[] = {
        {"s3://AK:SK@127.0.0.1:7480/netdisk", "AK", "SK", "127.0.0.1", "7480", "netdisk", "us-east-1", "http://127.0.0.1:7480"},
        {"s3s://AK:S%2Fk%2B@store.example/b-1.x/", "AK", "S/k+", "store.example", "443", "b-1.x", "us-east-1",
         "https://store.example:443"},
        {"s3://AK:a/b+c@h/bkt?region=eu-west-2", "AK", "a/b+c", "h", "80", "bkt", "eu-west-2", "http://h:80"},
        {"S3://AK:p@ss@[::1]:9000/bkt", "AK", "p@ss", "::1", "9000", "bkt", "us-east-1", "http://[::1]:9000"},
    };
    for (const Case& c : cases) {
        const store::S3Address a = store::parseS3Address(c.uri);
        EXPECT_EQ(a.accessKey, c.access) << c.uri;
        EXPECT_EQ(a.secretKey, c.secret) << c.uri;
        EXPECT_EQ(a.host, c.host) << c.uri;
        EXPECT_EQ(a.port, c.port) << c.uri;
        EXPECT_EQ(a.bucket, c.bucket) << c.uri;
        EXPECT_EQ(a.region, c.region) << c.uri;
        EXPECT_EQ(a.endpoint(), c.endpoint) << c.uri;
    }
    EXPECT_TRUE(store::isS3Address("s3s://a:b@h/bkt"));
    EXPECT_FALSE(store::isS3Address("/srv/files"));
    EXPECT_FALSE(store::isS3Address("s3-files"));
}

TEST(S3AddressTest, MalformedAddressesAreRefusedWithoutShowingTheSecret) {
    for (const char* uri : {
             "s3://AK:hidden@h:7480",              // no bucket
             "s3://AK:hidden@h:7480/",             // an empty one
             "s3://AK:hidden@h/Bucket",            // a name S3 refuses
             "s3://AK:hidden@h/a/b",
             "s3://AK:hidden@h/ab",
             "s3://AK:hidden@h:port/bkt",          // a port that is no number
             "s3://AK:hidden@:80/bkt",             // no host
             "s3://AK:hidden@h/bkt?region=",       // an empty region
             "s3://AK:hidden@h/bkt?region=a%20b",
             "s3://AK:hidden@h/bkt?endpoint=x",    // a parameter it does not take
             "s3://AK:hidden%zz@h/bkt",            // a bad escape in the key
             "s3://AK:@h/bkt",                     // an empty secret
         }) {
        try {
            store::parseS3Address(uri);
            ADD_FAILURE() << "accepted " << uri;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("hidden"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("object store address"), std::string::npos) << e.what();
        }
    }
    // Without a key there is no secret to hide, and nothing to sign with.
    EXPECT_THROW(store::parseS3Address("s3://h/bkt"), std::invalid_argument);
    EXPECT_THROW(store::parseS3Address("s3://AK@h/bkt"), std::invalid_argument);
}

TEST(S3AddressTest, TheSecretIsMasked) {
    EXPECT_EQ(maskPassword("s3://AK:SK@127.0.0.1:7480/netdisk"), "s3://AK:***@127.0.0.1:7480/netdisk");
    EXPECT_EQ(maskPassword("s3s://AK:p@ss@h/bkt?region=r"), "s3s://AK:***@h/bkt?region=r");
    EXPECT_EQ(maskPassword("s3://AK:a/b@h/bkt"), "s3://AK:***@h/bkt");
}

}  // namespace
