// What an operator sees when the server cannot start: a reason on stderr and an exit status
// that tells the causes apart (2 command line, 3 port, 4 database).
#include <gtest/gtest.h>

#include "http/server_process.hpp"

using namespace http_test;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port nobody listens on now.
unsigned short unusedPort() {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

TEST(ServerStartUp, HelpListsTheOptionsAndExitStatusesOnStdout) {
    const Finished f = runCaptured(NETDISK_SERVER_BIN, {"--help"});
    EXPECT_EQ(f.status, 0);
    for (const char* option : {"--port", "--listen", "--root", "--files", "--database", "--init-db", "--mms-host",
                               "--trusted-proxy", "--max-connections", "--sessions-per-address",
                               "--registrations-per-address", "--allowed-origin", "--stop-grace", "--help",
                               "Exit status"})
        EXPECT_TRUE(has(f.out, option)) << option;
    EXPECT_EQ(f.err, "");
}

TEST(ServerStartUp, ATakenPortIsNamedAndEndsTheServerWithItsOwnStatus) {
    const auto root = freshFolder("netdisk-port");
    const std::string db = (root / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    ServerProcess first(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", db});
    const std::string port = std::to_string(first.port());
    const Finished second = runCaptured(NETDISK_SERVER_BIN, {"--port", port, "--root", root.string(), "--database", db});
    EXPECT_EQ(second.status, 3);
    EXPECT_TRUE(has(second.err, "port " + port + " is already in use")) << second.err;
    EXPECT_FALSE(has(second.out, "listening")) << second.out;
    EXPECT_TRUE(first.alive()) << "the server that has the port keeps it";
    std::filesystem::remove_all(root);
}

TEST(ServerStartUp, ADatabaseThatCannotBeReachedIsNamedWithoutItsPassword) {
    const auto root = freshFolder("netdisk-nodb");
    const std::string missing = (root / "missing.mdb").string();
    const std::string down = "postgresql://netdisk:s3cr%21t@127.0.0.1:" + std::to_string(unusedPort()) + "/nd";
    struct Case {
        std::string database, shown;
    };
    for (const Case& c : {Case{missing, missing}, Case{down, "postgresql://netdisk:***@127.0.0.1:"}}) {
        const Finished f =
            runCaptured(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", c.database});
        EXPECT_EQ(f.status, 4) << c.database;
        EXPECT_TRUE(has(f.err, "cannot reach the database") && has(f.err, c.shown)) << f.err;
        EXPECT_FALSE(has(f.err, "s3cr")) << f.err;
        EXPECT_FALSE(has(f.out, "listening")) << f.out;
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the server never creates the database";
    std::filesystem::remove_all(root);
}

TEST(ServerStartUp, ABucketAddressIsRefusedOrNamedWithoutItsSecret) {
    const auto root = freshFolder("netdisk-nobucket");
    const std::string db = (root / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    const std::string gateway = "127.0.0.1:" + std::to_string(unusedPort());
    struct Case {
        std::string files;
        int status;
        std::string shown;
    };
    for (const Case& c : {Case{"s3://AK:hidden%21@h/Bad_Bucket", 2, "s3://AK:***@h/Bad_Bucket"},
                          Case{"s3://AK:hidden%21@" + gateway + "/disk", 1, "http://" + gateway + "/disk"}}) {
        const Finished f = runCaptured(NETDISK_SERVER_BIN,
                                       {"--port", "0", "--root", root.string(), "--database", db, "--files", c.files});
        EXPECT_EQ(f.status, c.status) << c.files;
        EXPECT_TRUE(has(f.err, c.shown)) << f.err;
        EXPECT_FALSE(has(f.err, "hidden")) << f.err;
        EXPECT_FALSE(has(f.out, "listening")) << f.out;
    }
    std::filesystem::remove_all(root);
}

// An address given as env:NAME is read from the environment, so that its secret is not on the
// command line, and is then checked and masked as one given there.
TEST(ServerStartUp, AddressesGivenThroughTheEnvironmentStayOffTheCommandLine) {
    const auto root = freshFolder("netdisk-env");
    const std::string db = (root / "db.mdb").string();
    ::setenv("NETDISK_TEST_DATABASE", db.c_str(), 1);
    ::setenv("NETDISK_TEST_FILES", "s3://AK:hidden%21@h/Bad_Bucket", 1);
    ::unsetenv("NETDISK_TEST_UNSET");
    EXPECT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", "env:NETDISK_TEST_DATABASE"}), 0);
    EXPECT_TRUE(std::filesystem::exists(db)) << "the database the variable names was made";
    const Finished bucket = runCaptured(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database",
                                                             "env:NETDISK_TEST_DATABASE", "--files", "env:NETDISK_TEST_FILES"});
    EXPECT_EQ(bucket.status, 2);
    EXPECT_TRUE(has(bucket.err, "s3://AK:***@h/Bad_Bucket")) << bucket.err;
    EXPECT_FALSE(has(bucket.err, "hidden")) << bucket.err;
    const Finished unset = runCaptured(NETDISK_SERVER_BIN, {"--port", "0", "--database", "env:NETDISK_TEST_UNSET"});
    EXPECT_EQ(unset.status, 2);
    EXPECT_TRUE(has(unset.err, "NETDISK_TEST_UNSET is not set")) << unset.err;
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {
bool reachable(const std::string& address, unsigned short port) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address(address), port), ec);
    return !ec;
}
}  // namespace

// --listen binds one address (127.0.0.2 is this machine too, on the loopback interface); without
// it the server listens on every one. An address that is no IP, or one no interface has, is named.
TEST(ServerStartUp, ListenBindsTheAddressGivenAndNamesOneItCannot) {
    const auto root = freshFolder("netdisk-listen");
    const std::string db = (root / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    struct Reach {
        std::vector<std::string> listen;
        bool first, second;
    };
    for (const Reach& k : {Reach{{}, true, true}, Reach{{"--listen", "127.0.0.1"}, true, false},
                           Reach{{"--listen", "127.0.0.2"}, false, true}}) {
        std::vector<std::string> args{"--port", "0", "--root", root.string(), "--database", db};
        args.insert(args.end(), k.listen.begin(), k.listen.end());
        ServerProcess server(NETDISK_SERVER_BIN, args);
        const std::string what = k.listen.empty() ? "default" : k.listen[1];
        EXPECT_EQ(reachable("127.0.0.1", server.port()), k.first) << what;
        EXPECT_EQ(reachable("127.0.0.2", server.port()), k.second) << what;
    }
    struct Refused {
        std::string address;
        int status;
        std::string said;
    };
    for (const Refused& k : {Refused{"localhost", 2, "--listen takes an IP address, not localhost"},
                             Refused{"203.0.113.1", 3, "cannot listen on 203.0.113.1: no interface of this machine has it"}}) {
        const Finished f = runCaptured(NETDISK_SERVER_BIN, {"--port", "0", "--listen", k.address, "--root", root.string(), "--database", db});
        EXPECT_EQ(f.status, k.status) << k.address;
        EXPECT_TRUE(has(f.err, k.said)) << f.err;
    }
    std::filesystem::remove_all(root);
}
