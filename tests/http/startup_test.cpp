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
    for (const char* option : {"--port", "--root", "--files", "--database", "--init-db", "--mms-host", "--trusted-proxy",
                               "--max-connections", "--sessions-per-address", "--help", "Exit status"})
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

}  // namespace
