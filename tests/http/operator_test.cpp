// What the operator of the server sees: the health path and the access log on standard output.
#include <gtest/gtest.h>

#include <regex>

#include <boost/beast/websocket.hpp>

#include "http/server_process.hpp"

using namespace http_test;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The disk's server on a database of its own.
struct Disk {
    std::filesystem::path root = freshFolder("netdisk-operator");
    std::filesystem::path db = root / "db.mdb";
    std::unique_ptr<ServerProcess> server;
    explicit Disk(std::vector<std::string> extra = {}) {
        if (runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db.string()}) != 0) throw std::runtime_error("--init-db failed");
        std::vector<std::string> args{"--port", "0", "--root", root.string(), "--database", db.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(NETDISK_SERVER_BIN, args);
    }
    ~Disk() {
        server.reset();
        std::filesystem::remove_all(root);
    }
};

TEST(Health, LivenessAsksNothingOfTheDatabaseAndReadinessNamesItWithoutItsAddress) {
    Disk disk;
    Client c(disk.server->port());
    struct Case {
        const char* path;
        unsigned status;
        Json body;
    };
    auto check = [&](const char* when, std::initializer_list<Case> cases) {
        for (const Case& k : cases) {
            const Response r = c.get(k.path);
            EXPECT_EQ(r.status, k.status) << when << " " << k.path;
            EXPECT_EQ(Json::parse(r.body), k.body) << when << " " << k.path;
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
    };
    check("well", {{"/~health", 200, {{"status", "ok"}}}, {"/~ready", 200, {{"status", "ready"}}}});
    std::filesystem::remove(disk.db);
    // The process still serves its sessions; what fails is named in a word, never by its path.
    check("without its database", {{"/~health", 200, {{"status", "ok"}}},
                                   {"/~ready", 503, {{"status", "unready"}, {"database", "unavailable"}}}});
    EXPECT_TRUE(disk.server->alive());
}

namespace {
// A PostgreSQL of the test's own (the scratch script's, with a password), so that it can be
// stopped and started under a server; its folder is mode 0700, as a home folder is.
class OwnPostgres {
public:
    OwnPostgres() : dir_(freshFolder("netdisk-own-pg")), port_(std::to_string(freePort())) {
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        uri_ = run("start --password " + (dir_ / "pg").string() + " " + port_);
    }
    ~OwnPostgres() {
        run("drop " + (dir_ / "pg").string());
        std::filesystem::remove_all(dir_);
    }
    void stop() { run("stop " + (dir_ / "pg").string()); }
    void start() { uri_ = run("start --password " + (dir_ / "pg").string() + " " + port_); }
    const std::string& uri() const { return uri_; }
    const std::string& port() const { return port_; }

private:
    static unsigned short freePort() {
        boost::asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        return a.local_endpoint().port();
    }
    static std::string run(const std::string& args) {
        std::vector<std::string> argv{std::string(NETDISK_SOURCE_DIR) + "/scripts/pg-scratch.sh"};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        const Finished done = runCaptured("/bin/bash", argv);
        if (done.status != 0) throw std::runtime_error("pg-scratch.sh " + args + " failed: " + done.err);
        std::string out = done.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::filesystem::path dir_;
    std::string port_;
    std::string uri_;
};

// The changes of an event's answer of one kind ("alert", ...).
std::vector<Json> opsOf(const std::string& answer, const std::string& kind) {
    std::vector<Json> found;
    for (const auto& op : Json::parse(answer).value("changes", Json::array()))
        if (op.value("op", "") == kind) found.push_back(op);
    return found;
}
}  // namespace

// A database that restarts under an open page: the server stays live, its readiness says the
// database is away without its address, the page's event gets the database's alert meanwhile,
// and the same session goes on once the database is back.
TEST(Health, APageOutlivesARestartOfItsDatabase) {
    if (!std::getenv("NETDISK_TEST_PG")) GTEST_SKIP() << "NETDISK_TEST_PG is not set (no PostgreSQL here)";
    OwnPostgres pg;
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", pg.uri()}), 0);
    const auto root = freshFolder("netdisk-pg-restart");
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", pg.uri()});
    Client c(server.port());
    const Json b = boot(c.get("/").body);
    int filter = 0;
    for (const auto& control : b["answer"]["changes"][0]["controls"])
        if (control["name"] == "btnFltDoc") filter = control["id"];
    ASSERT_NE(filter, 0);
    long seq = 0;
    auto click = [&] {
        const Json event{{"session", b["session"]}, {"seq", ++seq}, {"values", Json::array()},
                         {"event", {{"type", "click"}, {"id", filter}}}};
        return c.request(http::verb::post, "/~ui/event", event.dump());
    };
    Response r = click();
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(opsOf(r.body, "alert").empty()) << r.body;

    pg.stop();
    EXPECT_EQ(c.get("/~health").status, 200u) << "the front keeps the server";
    const Response ready = c.get("/~ready");
    EXPECT_EQ(ready.status, 503u);
    EXPECT_EQ(Json::parse(ready.body), Json({{"status", "unready"}, {"database", "unavailable"}}));
    r = click();
    ASSERT_EQ(r.status, 200u) << "the session is not ended";
    EXPECT_EQ(opsOf(r.body, "alert").size(), 1u) << r.body;

    pg.start();
    EXPECT_EQ(c.get("/~ready").status, 200u);
    r = click();
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(opsOf(r.body, "alert").empty()) << "the same session works again: " << r.body;
    EXPECT_TRUE(server.alive());
    std::filesystem::remove_all(root);
}

TEST(Health, WithoutAHookTheServerCountsAsWell) {
    const auto root = freshFolder("ui-health");
    ServerProcess demo(UI_DEMO_SERVER_BIN, {"--port", "0", "--root", root.string()});
    Client c(demo.port());
    const Response r = c.get("/~health");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(Json::parse(r.body), Json({{"status", "ok"}}));
    std::filesystem::remove_all(root);
}

TEST(AccessLog, OneCombinedLinePerRequestAndUpgradeWithoutQueriesOrSessionIds) {
    Disk disk;
    const unsigned short port = disk.server->port();
    Client c(port);
    const Response page = c.get("/?from=secret-query", {{"User-Agent", "tester/1.0"}});
    const std::string session = sessionOf(page.body);
    const std::string setCookie = page.header("Set-Cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    EXPECT_EQ(c.get("/~ui/client.js", {{"Referer", "http://example.test/"}, {"User-Agent", "a\"b\\c"}}).status, 200u);
    EXPECT_EQ(c.get("/files/none.txt").status, 404u);
    Json event{{"session", session}, {"seq", 1}, {"values", Json::array()}, {"event", {{"type", "activate"}, {"id", 1}}}};
    EXPECT_EQ(c.request(http::verb::post, "/~ui/event", event.dump()).status, 200u);
    {
        namespace websocket = boost::beast::websocket;
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) { r.set(http::field::cookie, cookie); }));
        ws.handshake("127.0.0.1", "/~ui/socket?session=" + session);
        event["seq"] = 2;
        for (int i = 0; i < 3; ++i) {  // frames are not requests of their own
            ws.write(boost::asio::buffer(event.dump()));
            beast::flat_buffer b;
            ws.read(b);
        }
        ws.close(websocket::close_code::normal);
    }
    ASSERT_EQ(disk.server->stop(), 0);
    const std::string out = disk.server->output();
    EXPECT_EQ(out.find(session), std::string::npos) << "the session id was logged";
    EXPECT_EQ(out.find("secret-query"), std::string::npos) << "a query was logged";
    EXPECT_EQ(out.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << "the browser key was logged";

    const std::regex combined(
        R"re(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "([A-Z]+) (\S+) HTTP/1\.1" (\d{3}) (\d+) "([^"]*)" "([^"]*)" \d+\.\d{3}$)re");
    std::vector<std::string> requests;
    std::vector<std::string> sessions;
    for (const auto& line : linesOf(out)) {
        std::smatch m;
        if (std::regex_match(line, m, combined)) {
            requests.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
            if (m[2] == "/~ui/client.js") {
                EXPECT_EQ(m[5], "http://example.test/");
                EXPECT_EQ(m[6], "a\\x22b\\x5Cc") << "quotes and backslashes are escaped";
                EXPECT_NE(m[4], "0");
            }
            if (m[2] == "/") {
                EXPECT_EQ(m[6], "tester/1.0");
            }
        } else if (line.find("] session ") != std::string::npos) {
            sessions.push_back(line.substr(line.find("] session ") + 2));
        } else {
            ADD_FAILURE() << "a line of no known shape: " << line;
        }
    }
    const std::vector<std::string> expected{"GET / 200", "GET /~ui/client.js 200", "GET /files/none.txt 404",
                                            "POST /~ui/event 200", "GET /~ui/socket 101"};
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(sessions, (std::vector<std::string>{"session 1 started", "session 1 closed at shutdown"}));
}

}  // namespace

namespace {
// A download read a piece at a time, so that most of the file is still to be sent when the
// server is told to stop (the sockets' buffers hold a few MiB of it at most).
class SlowDownload {
public:
    SlowDownload(unsigned short port, const std::string& target) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(req));
    }
    // Reads about n more bytes (header included).
    void read(std::size_t n) {
        char buf[16 * 1024];
        while (n > 0) {
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(boost::asio::buffer(buf, std::min(n, sizeof buf)), ec);
            if (ec) return;
            received_.append(buf, got);
            n -= std::min(n, got);
        }
    }
    // Reads until the server closes the connection or the answer is whole.
    void readRest() {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            if (const auto end = received_.find("\r\n\r\n"); end != std::string::npos && received_.size() - end - 4 >= length())
                return;
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec) return;
            received_.append(buf.data(), got);
        }
    }
    std::size_t length() const {
        const auto at = received_.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
    }
    std::string body() const {
        const auto end = received_.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received_.substr(end + 4);
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    std::string received_;
};

bool accepts(unsigned short port) {
    boost::asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// Waits for the server to stop accepting after a signal (bounded by tries, not by time).
bool stopsAccepting(unsigned short port) {
    for (int i = 0; i < 2000; ++i) {
        if (!accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
}  // namespace

// SIGTERM: new connections are refused at once; a download in progress goes on to its end within
// the grace; past the grace it is cut and the server exits.
TEST(Stopping, ADownloadInProgressOutlivesSigtermWithinTheGrace) {
    std::string bytes(24 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* what;
        const char* grace;
        bool whole;
    };
    // A grace long enough for a loaded machine, and one the stalled reader outlasts.
    for (const Case& k : {Case{"within the grace", "600", true}, Case{"past a grace of 1 s", "1", false}}) {
        Disk disk({"--stop-grace", k.grace});
        std::ofstream(disk.root / "audiojs" / "big.bin", std::ios::binary) << bytes;
        SlowDownload download(disk.server->port(), "/audiojs/big.bin");
        download.read(1 << 20);
        ASSERT_EQ(download.length(), bytes.size()) << k.what;
        kill(disk.server->pid(), SIGTERM);
        EXPECT_TRUE(stopsAccepting(disk.server->port())) << k.what;
        if (!k.whole) {
            // The reader stalls: the server gives up after its grace.
            EXPECT_EQ(disk.server->waitForExit(), 0) << k.what;
            download.readRest();
            EXPECT_LT(download.body().size(), bytes.size()) << k.what;
            continue;
        }
        download.readRest();
        EXPECT_EQ(download.body().size(), bytes.size()) << k.what;
        EXPECT_TRUE(download.body() == bytes) << k.what << ": the bytes differ";
        EXPECT_EQ(disk.server->waitForExit(), 0) << k.what;
    }
}
