// The real server binary fed what no browser sends: broken framing, events of the wrong shape,
// abandoned downloads, floods of connections. It answers what it can and always goes on.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/read.hpp>

#include "http/server_process.hpp"
#include "store/tables.hpp"

using namespace http_test;

namespace {

// Starts the real server binary, sends it bad or abusive traffic over local sockets, and checks
// both the answer and that the server keeps running. The HostileTest cases share one server,
// database and folder, built once before the first case and removed after the last, so damage done
// by one case shows up in those that follow. The two HostileConnections cases start servers of
// their own, because they need a small connection cap or a low descriptor limit. Malformed bytes
// go through sendRaw, which reads until the connection closes, while well-formed requests go
// through Client.
constexpr std::size_t kBigFile = 8u << 20;

class HostileTest : public ::testing::Test {
protected:
    // The order matters: the folder comes first, then the file, the database and its row, and the
    // server last, so that it finds everything in place when it starts.
    static void SetUpTestSuite() {
        root_ = std::make_unique<std::filesystem::path>(freshFolder("netdisk-hostile"));
        const auto& r = *root_;
        std::filesystem::create_directories(r / "files" / "music");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the server can read the file.
        std::ofstream(r / "files" / "music" / "big.mp3") << std::string(kBigFile, 'm');
        if (runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (r / "db.mdb").string()}) != 0)
            throw std::runtime_error("--init-db failed");
        store::Database db((r / "db.mdb").string());
        store::FileRow row;
        row.titleName = row.resName = "big.mp3";
        row.type = "music";
        row.owner = "alice";
        row.isShare = true;
        store::insertFile(db, row);
        // Port 0 lets the system choose a free port. ServerProcess reads the number from the
        // server's output, and the cases get it from port().
        server_ = std::make_unique<ServerProcess>(NETDISK_SERVER_BIN, args());
    }
    static void TearDownTestSuite() {
        // The server goes first: its destructor sends SIGTERM and waits for the exit, so the
        // process is gone before its folder is deleted.
        server_.reset();
        std::filesystem::remove_all(*root_);
        root_.reset();
    }
    // Dereferences root_, so it can be called only between set-up and tear-down.
    static std::vector<std::string> args() {
        return {"--port", "0", "--root", root_->string(), "--database", (*root_ / "db.mdb").string()};
    }
    // The server is alive and answers a plain request on a new connection.
    static void expectStillAnswering(const std::string& after) {
        // Checked before connecting, since the Client constructor throws when nothing listens. A
        // failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(server_->alive()) << "the server ended after " << after;
        Client c(server_->port());
        EXPECT_EQ(c.get("/~ui/client.js").status, 200u) << "after " << after;
    }
    static std::unique_ptr<std::filesystem::path> root_;
    static std::unique_ptr<ServerProcess> server_;
};
std::unique_ptr<std::filesystem::path> HostileTest::root_;
std::unique_ptr<ServerProcess> HostileTest::server_;

TEST_F(HostileTest, MalformedOrAmbiguousRequestsAreRefusedAndNothingElseIsServed) {
    // A request hidden in a body the server cannot delimit must never be served as the next one.
    const std::string smuggled = "GET /~ui/client.js HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        unsigned status;
    };
    // Where the hidden request is appended, a server that misjudged the end of the body would
    // answer it as well. In "chunked and a length" both framings agree, as "0\r\n\r\n" is exactly
    // 5 bytes, and the pair must still be refused.
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /~ui/client.js HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET /~ui/client.js HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"header over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 431},
        {"identity coding", "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 501},
        {"gzip coding", "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
        {"chunked then gzip",
         "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
        {"gzip then chunked", "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
        {"identity on an upload",
         "POST /~ui/upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nX-UI-Session: x\r\n\r\n" + smuggled, 501},
        {"chunked and a length",
         "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"bad chunk size", "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled, 400},
    };
    for (const Case& k : cases) {
        const RawReply r = sendRaw(server_->port(), k.bytes);
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.text.substr(0, 300);
        // answers() counts occurrences of "HTTP/1." in the reply: 0 means silence, and 2 would
        // mean that the hidden request was answered too.
        EXPECT_EQ(r.answers(), 1u) << k.what << ": only the refusal goes out\n" << r.text.substr(0, 300);
        // An end of stream or a reset counts as closed. If the server keeps the connection open,
        // sendRaw gives up after five silent seconds and this fails.
        EXPECT_TRUE(r.closed) << k.what;
        expectStillAnswering(k.what);
    }
    // HTTP/1.0 needs no Host, and a lone chunked coding is read as chunks.
    EXPECT_EQ(sendRaw(server_->port(), "GET /~ui/client.js HTTP/1.0\r\n\r\n").status, 200u);
    // The chunks of 3, 3 and 1 bytes join to {"a":1}, which is valid JSON without a session.
    // "Connection: close" spares sendRaw its five-second wait.
    const RawReply chunked = sendRaw(server_->port(), "POST /~ui/event HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                                                      "Connection: close\r\n\r\n3\r\n{\"a\r\n3\r\n\":1\r\n1\r\n}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 400u) << "the body was read whole and found to be no event";
    // Broken framing gives 400 too, so the message is what proves that the chunks were decoded and
    // the JSON inside was examined.
    EXPECT_NE(chunked.text.find("session must be a string"), std::string::npos) << chunked.text;
}

// The cases share one keep-alive connection and one session, so a refusal must leave both usable
// for the next request.
TEST_F(HostileTest, EventsOfTheWrongShapeGet400AndTheSessionGoesOn) {
    Client c(server_->port());
    const std::string session = sessionOf(c.get("/").body);
    // Wraps inner in depth pairs of brackets: nested(3, "") gives [[[]]].
    auto nested = [](int depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string s = "\"" + session + "\"";
    struct Case {
        const char* what;
        std::string body;
    };
    // Bodies are spliced as text because some are not valid JSON. Depth counts objects as well as
    // arrays: in "65 deep" the outer object, the event object and 63 arrays make 65.
    const Case cases[] = {
        {"not JSON", "{\"session\":"},
        {"not an object", "[1,2]"},
        {"unknown session, seq a string", R"({"session":"x","seq":"a"})"},
        {"seq a string", "{\"session\":" + s + ",\"seq\":\"1\"}"},
        {"seq a fraction", "{\"session\":" + s + ",\"seq\":1.5}"},
        {"seq missing", "{\"session\":" + s + "}"},
        {"session a number", R"({"session":1,"seq":1})"},
        {"event an array", "{\"session\":" + s + ",\"seq\":1,\"event\":[]}"},
        {"event id a string", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"type\":\"click\",\"id\":\"3\"}}"},
        {"event type a number", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"type\":7}}"},
        {"event id past int", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"id\":99999999999}}"},
        {"confirm box a string", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"type\":\"confirm\",\"box\":\"1\"}}"},
        {"values an object", "{\"session\":" + s + ",\"seq\":1,\"values\":{}}"},
        {"a value not an object", "{\"session\":" + s + ",\"seq\":1,\"values\":[1]}"},
        {"a value without id", "{\"session\":" + s + ",\"seq\":1,\"values\":[{\"text\":\"a\"}]}"},
        {"a value's text a number", "{\"session\":" + s + ",\"seq\":1,\"values\":[{\"id\":1,\"text\":5}]}"},
        {"a value's row a string", "{\"session\":" + s + ",\"seq\":1,\"values\":[{\"id\":1,\"row\":\"2\"}]}"},
        {"values nested 150000 deep", "{\"session\":" + s + ",\"seq\":1,\"values\":" + nested(150000, "") + "}"},
        {"event nested 150000 deep", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"x\":" + nested(150000, "") + "}}"},
        {"65 deep", "{\"session\":" + s + ",\"seq\":1,\"event\":{\"x\":" + nested(63, "") + "}}"},
    };
    for (const Case& k : cases) {
        Response r = c.request(http::verb::post, "/~ui/event", k.body);
        EXPECT_EQ(r.status, 400u) << k.what;
        // With exceptions off, unparsable text yields a discarded value. is_object() is then
        // false, and the failure prints the body instead of throwing.
        const Json reason = Json::parse(r.body, nullptr, false);
        EXPECT_TRUE(reason.is_object() && reason["error"].is_string() && !reason["error"].get<std::string>().empty())
            << k.what << ": " << r.body;
        ASSERT_TRUE(server_->alive()) << k.what;
    }
    // None of them counted: the session takes its first event now, brackets inside strings and
    // nesting up to the limit included.
    Json ok{{"session", session}, {"seq", 1}, {"event", {{"type", "none"}, {"note", "[[[[{{{{"}}}};
    // Inserts a "deep" member just before the closing brace. The outer object and 63 arrays make
    // 64 levels, one less than the refused case.
    const std::string within = ok.dump().insert(ok.dump().size() - 1, ",\"deep\":" + nested(63, ""));
    Response r = c.request(http::verb::post, "/~ui/event", within);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The refused bodies with a valid seq also used 1, so accepting 1 here shows that none of them
    // used it up.
    EXPECT_EQ(Json::parse(r.body)["seq"], 1);
}

TEST_F(HostileTest, DownloadsResetMidTransferEndOnlyTheirConnections) {
    for (int i = 0; i < 24; ++i) {
        Client c(server_->port());
        http::request<http::empty_body> req(http::verb::get, "/files/music/big.mp3", 11);
        req.set(http::field::host, "127.0.0.1");
        // Written straight to the socket because Client::get would read the whole answer.
        http::write(c.socket(), req);
        std::string got(64 * 1024, '\0');
        // Blocks until the full 64 KiB has arrived, so the transfer is surely under way when the
        // connection is cut.
        boost::asio::read(c.socket(), boost::asio::buffer(got));
        // Closing with linger 0 resets the connection with most of the file still to come.
        const linger reset{1, 0};
        setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.socket().close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server hit the resets
    expectStillAnswering("reset downloads");
    // A full download on a new connection shows that the resets did not harm later transfers of
    // the same file.
    Client whole(server_->port());
    EXPECT_EQ(whole.get("/files/music/big.mp3").body.size(), kBigFile);
}

TEST_F(HostileTest, ThePageCannotBeFramedByOtherSites) {
    Client c(server_->port());
    Response page = c.get("/");
    ASSERT_EQ(page.status, 200u);
    // Response::header looks names up by exact case, so the spelling sent by the server matters
    // here too.
    EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(page.header("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(HostileTest, OnlyBrowserKeysTheServerIssuedAreKept) {
    // Takes the text between the first '=' and the first ';', so "ui_browser=abc; Path=/" gives
    // "abc". Without a cookie, find() + 1 wraps to 0 and the result is empty, which the length
    // check below catches.
    auto keyOf = [](const Response& r) {
        const std::string cookie = r.header("Set-Cookie");
        const auto from = cookie.find('=') + 1;
        return cookie.substr(from, cookie.find(';') - from);
    };
    Client c(server_->port());
    const std::string issued = keyOf(c.get("/"));
    ASSERT_EQ(issued.size(), 32u);
    EXPECT_EQ(keyOf(c.get("/", {{"Cookie", "ui_browser=" + issued}})), issued) << "a tab of the same browser";
    // As long as an issued key, so its length alone cannot be the reason for refusing it.
    const std::string chosen = "0123456789abcdef0123456789abcdef";
    const std::string fresh = keyOf(c.get("/", {{"Cookie", "ui_browser=" + chosen}}));
    EXPECT_NE(fresh, chosen) << "a key the client chose is never adopted";
    EXPECT_EQ(fresh.size(), 32u);
}

TEST(HostileConnections, PastTheCapTheLongestIdleConnectionsAreClosed) {
    const auto root = freshFolder("netdisk-cap");
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (root / "db.mdb").string()}), 0);
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", (root / "db.mdb").string(),
                                              "--max-connections", "20"});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(server.port()));
        // Only the first connection makes a request, so the one expected to be closed has been
        // served and then left idle.
        if (i == 0) {
            EXPECT_EQ(idle.back()->get("/~ui/client.js").status, 200u) << "kept alive, then idle";
        }
    }
    Client late(server.port());
    EXPECT_EQ(late.get("/").status, 200u) << "a new visitor is served past the cap";
    // The first connections were the ones let go.
    char byte;
    boost::system::error_code ec;
    // eof means that the server closed the connection in an orderly way. This read has no timeout,
    // so it waits for as long as the connection stays open.
    idle.front()->socket().read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    std::filesystem::remove_all(root);
}

// The child may hold 96 descriptors while the cap is 1000, so descriptors run out well before the
// cap applies.
TEST(HostileConnections, OutOfDescriptorsTheServerWaitsAndRecovers) {
    const auto root = freshFolder("netdisk-fds");
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (root / "db.mdb").string()}), 0);
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", (root / "db.mdb").string(),
                                              "--max-connections", "1000"}, 96);
    std::vector<std::unique_ptr<Client>> flood;
    // These connects can succeed without the server accepting them, since the kernel completes the
    // handshake for connections in the backlog.
    for (int i = 0; i < 150; ++i) flood.push_back(std::make_unique<Client>(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Connections wait in the backlog that the server cannot take in: it must not spin on them.
    const long before = server.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = server.cpuTicks() - before;
    // The bound is half a second of CPU time over two seconds. At 100 ticks per second that is
    // under 50 ticks, where one busy core would use about 200.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in 2 s while out of descriptors: " << used;
    // Destroying the clients closes their sockets, which lets the server release its descriptors
    // and accept the next visitor.
    flood.clear();
    Client after(server.port());
    EXPECT_EQ(after.get("/~ui/client.js").status, 200u);
    EXPECT_TRUE(server.alive());
    std::filesystem::remove_all(root);
}

}  // namespace
