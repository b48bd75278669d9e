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

TEST(Health, WellWhileTheDatabaseAnswersAndSaysWhyWhenItDoesNot) {
    Disk disk;
    Client c(disk.server->port());
    const Response well = c.get("/~health");
    EXPECT_EQ(well.status, 200u);
    EXPECT_EQ(Json::parse(well.body), Json({{"status", "ok"}}));
    EXPECT_EQ(well.header("Content-Type"), "application/json");
    EXPECT_EQ(well.header("Cache-Control"), "no-store");

    std::filesystem::remove(disk.db);
    const Response ill = c.get("/~health");
    EXPECT_EQ(ill.status, 503u);
    const Json body = Json::parse(ill.body);
    EXPECT_EQ(body["status"], "error");
    EXPECT_FALSE(body.value("database", "").empty()) << ill.body;
    EXPECT_TRUE(disk.server->alive());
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
            if (m[2] == "/") EXPECT_EQ(m[6], "tester/1.0");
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
