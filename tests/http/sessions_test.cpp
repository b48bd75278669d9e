// The session table over the wire: at the cap the idlest session not signed in makes room, one
// address filling the table ends only its own sessions, and only when every session is signed
// in is a new page refused with the busy page while the open sessions go on.
#include <gtest/gtest.h>

#include "http/server_process.hpp"

using namespace http_test;

namespace {

int controlId(const Json& boot, const std::string& name) {
    for (const auto& c : boot["answer"]["changes"][0]["controls"])
        if (c["name"] == name) return c["id"];
    return 0;
}

// One page of the demo over a connection of its own: its boot and the events it sends.
struct Page {
    Page(unsigned short port, const std::string& from = {}) : client(port) {
        std::map<std::string, std::string> headers;
        if (!from.empty()) headers["X-Forwarded-For"] = from;
        const Response r = client.get("/", headers);
        status = r.status;
        if (status == 200) boot = http_test::boot(r.body);
    }
    std::string click(const std::string& name) {
        Json event{{"session", boot["session"]}, {"seq", ++seq}, {"event", {{"type", "click"}, {"id", controlId(boot, name)}}}};
        return client.request(http::verb::post, "/~ui/event", event.dump()).body;
    }
    Client client;
    unsigned status = 0;
    Json boot;
    int seq = 0;
};

TEST(SessionCap, OnlyWhenEverySessionIsSignedInIsThePageRefusedWith503) {
    const auto root = freshFolder("ui-cap");
    ServerProcess server(UI_DEMO_SERVER_BIN, {"--port", "0", "--root", root.string(), "--max-sessions", "2"});
    Page first(server.port()), second(server.port());
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(second.status, 200u);
    first.click("btnKeep");
    second.click("btnKeep");

    Client third(server.port());
    const Response busy = third.get("/");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_NE(busy.body.find("服务器繁忙，请稍后再试"), std::string::npos) << busy.body;
    EXPECT_EQ(busy.header("Content-Type"), "text/html; charset=utf-8");

    // The refused visitor's connection and the open sessions still work.
    EXPECT_EQ(third.get("/~ui/client.js").status, 200u);
    EXPECT_NE(first.click("btnHello").find("你好"), std::string::npos);
    // One signing out makes its session one that may make room.
    second.click("btnKeep");
    Page fourth(server.port());
    EXPECT_EQ(fourth.status, 200u);
    EXPECT_NE(second.click("btnHello").find("欢迎您再次使用"), std::string::npos) << "the second made room";
    const std::string stillThere = first.click("btnHello");
    EXPECT_EQ(stillThere.find("document"), std::string::npos) << stillThere;
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(root);
}

TEST(SessionCap, PagesFromOneAddressEndOnlyEachOtherAndAnotherVisitorGetsIn) {
    const auto root = freshFolder("ui-flood");
    ServerProcess server(UI_DEMO_SERVER_BIN, {"--port", "0", "--root", root.string(), "--max-sessions", "20",
                                              "--max-per-address", "5", "--trusted-proxy", "127.0.0.1"});
    Page resident(server.port(), "198.51.100.2");
    resident.click("btnKeep");
    Client flood(server.port());
    std::vector<Json> flooded;
    for (int i = 0; i < 60; ++i) {
        const Response r = flood.get("/", {{"X-Forwarded-For", "203.0.113.66"}});
        ASSERT_EQ(r.status, 200u) << i;
        flooded.push_back(http_test::boot(r.body));
    }
    Page visitor(server.port(), "192.0.2.5");
    ASSERT_EQ(visitor.status, 200u);
    EXPECT_NE(visitor.click("btnHello").find("你好"), std::string::npos);
    EXPECT_NE(resident.click("btnHello").find("你好"), std::string::npos);
    int alive = 0;
    for (const Json& boot : flooded) {
        Json event{{"session", boot["session"]}, {"seq", 1}, {"event", {{"type", "click"}, {"id", controlId(boot, "btnHello")}}}};
        alive += flood.request(http::verb::post, "/~ui/event", event.dump()).body.find("你好") != std::string::npos;
    }
    EXPECT_EQ(alive, 5) << "the flood keeps its last five";
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
