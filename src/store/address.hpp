#pragma once
// Where the database lives: a SQLite file path, or a PostgreSQL server named by a URI
// (postgresql://user:password@host:port/dbname?param=value, every part optional). The store
// parses the URI itself and hands the driver libpq's keyword form: SOCI cuts a URI apart at its
// own syntax. Where the stored files live, when not in a folder: an S3 bucket named by
// s3://ACCESS:SECRET@host:port/bucket?region=R (s3s:// for TLS). Whatever is shown or logged of
// an address goes through maskPassword first.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// A URI with a PostgreSQL scheme (postgresql:// or postgres://); anything else is a file path.
bool isPostgresAddress(std::string_view address);

struct PostgresAddress {
    // Each part decoded; empty when the URI leaves it out (libpq's default applies).
    std::string user, password, host, port, dbname;
    bool hasPassword = false;  // "user:@host" gives an empty password, which is not none
    std::vector<std::pair<std::string, std::string>> params;  // the query, in order
    // The password libpq will use: the user part's, or a password= parameter's.
    std::string secret() const;
};

// Throws std::invalid_argument, whose message shows the address masked, when the URI is malformed.
PostgresAddress parsePostgresAddress(std::string_view uri);

// s3:// or s3s://; anything else is a folder.
bool isS3Address(std::string_view address);

struct S3Address {
    std::string accessKey, secretKey;  // decoded
    std::string host, port;            // port defaults to 80, or 443 with TLS
    std::string bucket;
    std::string region = "us-east-1";
    bool tls = false;
    // "http://host:port" (https with TLS), requests address the bucket by path below it.
    std::string endpoint() const;
};

// Throws std::invalid_argument, whose message shows the address masked, when the URI is malformed
// (no key, no bucket, a bucket name S3 refuses, a parameter other than region).
S3Address parseS3Address(std::string_view uri);

// libpq's "key='value' ..." form for SOCI's postgresql backend, with connect_timeout=10 unless
// the URI sets one.
std::string keywordForm(const PostgresAddress& address);

// The address as it may be shown: a URI's password (in the user part or a password= parameter),
// an s3:// address's secret key and a keyword form's password= become "***"; a file path comes
// back as it is.
std::string maskPassword(std::string_view address);

// Throws std::invalid_argument when the address names a database the store cannot use
// (a malformed PostgreSQL URI, another scheme, an empty path).
void checkAddress(std::string_view address);

}  // namespace store
