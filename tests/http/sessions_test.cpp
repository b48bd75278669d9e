// The session cap over the wire: past it a new page is refused with the busy page, and the
// sessions already open go on.
#include <gtest/gtest.h>

#include "http/server_process.hpp"

using namespace http_test;

namespace {

TEST(SessionCap, PastTheCapThePageIsRefusedWith503AndOpenSessionsGoOn) {
    const auto root = freshFolder("ui-cap");
    ServerProcess server(UI_DEMO_SERVER_BIN, {"--port", "0", "--root", root.string(), "--max-sessions", "2"});
    Client first(server.port());
    Client second(server.port());
    const Json boot = http_test::boot(first.get("/").body);
    ASSERT_EQ(second.get("/").status, 200u);

    Client third(server.port());
    const Response busy = third.get("/");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_NE(busy.body.find("服务器繁忙，请稍后再试"), std::string::npos) << busy.body;
    EXPECT_EQ(busy.header("Content-Type"), "text/html; charset=utf-8");

    // The refused visitor's connection and the open sessions still work.
    EXPECT_EQ(third.get("/~ui/client.js").status, 200u);
    int hello = 0;
    for (const auto& c : boot["answer"]["changes"][0]["controls"])
        if (c["name"] == "btnHello") hello = c["id"];
    Json event{{"session", boot["session"]}, {"seq", 1}, {"event", {{"type", "click"}, {"id", hello}}}};
    const Response answer = first.request(http::verb::post, "/~ui/event", event.dump());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find("你好"), std::string::npos) << answer.body;
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
