// The HTTP front of the layer in this process, where the sessions it makes can be looked at.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "demo/demo_forms.hpp"
#include "ui/event_request.hpp"
#include "ui/event_socket.hpp"
#include "ui/http_connection.hpp"
#include "ui/http_server.hpp"

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

TEST(ClientAddress, AForwardedAddressCountsOnlyFromATrustedProxy) {
    const std::vector<std::string> proxy{"10.0.0.1"};
    struct Case {
        const char* what;
        std::string peer;
        std::vector<std::string> forwarded;
        std::vector<std::string> trusted;
        std::string expected;
    };
    const Case cases[] = {
        {"no proxy", "192.0.2.7", {}, {}, "192.0.2.7"},
        {"forwarded by anyone", "192.0.2.7", {"203.0.113.9"}, {}, "192.0.2.7"},
        {"forwarded by another peer", "192.0.2.7", {"203.0.113.9"}, proxy, "192.0.2.7"},
        {"trusted proxy", "10.0.0.1", {"203.0.113.9"}, proxy, "203.0.113.9"},
        {"the last hop is the proxy's", "10.0.0.1", {"1.2.3.4, 203.0.113.9"}, proxy, "203.0.113.9"},
        {"the last of several fields", "10.0.0.1", {"1.2.3.4", " 203.0.113.9 "}, proxy, "203.0.113.9"},
        {"not an address", "10.0.0.1", {"1.2.3.4, evil"}, proxy, "10.0.0.1"},
        {"trusted, without the header", "10.0.0.1", {}, proxy, "10.0.0.1"},
        {"IPv6", "::1", {"2001:db8::5"}, {"::1"}, "2001:db8::5"},
    };
    for (const Case& k : cases) EXPECT_EQ(ui::clientAddressOf(k.peer, k.forwarded, k.trusted), k.expected) << k.what;
}

TEST(EventDepth, OnlyBracketsOutsideStringsCount) {
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {"[[[]]]", true},
        {"[[[[]]]]", false},
        {"[\"[[[[[[\"]", true},
        {"[\"\\\"[[[[\"]", true},   // an escaped quote does not end the string
        {"[\"\\\\\",[[[]]]]", false},  // an escaped backslash does
        {"{\"a\":{\"b\":{\"c\":1}}}", true},
        {"{\"a\":{\"b\":{\"c\":{}}}}", false},
    };
    for (const Case& k : cases) EXPECT_EQ(ui::withinDepth(k.text, 3), k.within) << k.text;
}

TEST(SocketFrame, AnAnswerGoesAsItIsAndARefusalCarriesItsStatus) {
    const std::string answer = R"({"changes":[],"seq":3})";
    EXPECT_EQ(ui::socketFrame({200, answer}), answer);
    struct Case {
        ui::EventReply reply;
        ui::Json frame;
    };
    const Case cases[] = {
        {{400, R"({"error":"event is not JSON"})"}, {{"status", 400}, {"error", "event is not JSON"}}},
        {{500, R"({"error":"internal error"})"}, {{"status", 500}, {"error", "internal error"}}},
        {{503, "busy"}, {{"status", 503}, {"error", "error"}}},
    };
    for (const Case& k : cases) EXPECT_EQ(ui::Json::parse(ui::socketFrame(k.reply)), k.frame) << k.reply.body;
}

class HttpLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("ui-http-" + std::to_string(std::random_device{}()));
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (app_) app_->io().stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        app_.reset();
        std::filesystem::remove_all(root_);
    }
    void serve(std::vector<std::string> trustedProxies,
               std::function<bool(const ui::StaticLookup&, const std::string&)> staticAccess = {}) {
        auto settings = demo::demoSettings(root_);
        settings.trustedProxies = std::move(trustedProxies);
        settings.staticAccess = std::move(staticAccess);
        app_ = std::make_unique<ui::Application>(
            settings, [](ui::Session&) { return std::make_unique<demo::DemoModule>(); },
            [](ui::Session& s) { return std::make_unique<demo::TfrmDemo>(s); });
        server_ = std::make_unique<ui::HttpServer>(*app_);
        port_ = server_->listen("127.0.0.1", 0);
        thread_ = std::thread([this] { app_->io().run(); });
    }
    http::response<http::string_body> get(const std::string& target, const std::string& forwardedFor = {}) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        if (!forwardedFor.empty()) req.set("X-Forwarded-For", forwardedFor);
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }
    // The session a GET / with that X-Forwarded-For opened.
    std::shared_ptr<ui::Session> open(const std::string& forwardedFor) {
        const auto res = get("/", forwardedFor);
        const std::string open = "id=\"ui-boot\">";
        const auto from = res.body().find(open) + open.size();
        const auto boot = ui::Json::parse(res.body().substr(from, res.body().find("</script>", from) - from));
        return app_->findSession(boot["session"].get<std::string>());
    }
    std::filesystem::path root_;
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<ui::HttpServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

TEST_F(HttpLayerTest, TheSessionKnowsItsClientsAddress) {
    serve({"127.0.0.1"});
    auto proxied = open("203.0.113.9");
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->clientAddress(), "203.0.113.9");
}

TEST_F(HttpLayerTest, AnUntrustedPeerCannotNameAnotherAddress) {
    serve({});
    auto direct = open("203.0.113.9");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->clientAddress(), "127.0.0.1");
}

TEST_F(HttpLayerTest, AnExceptionWhileAnsweringEndsThatRequestOnly) {
    std::filesystem::create_directories(root_ / "files");
    std::ofstream(root_ / "files" / "a.txt") << "a";
    serve({}, [](const ui::StaticLookup&, const std::string&) -> bool { throw std::runtime_error("database gone"); });
    EXPECT_EQ(get("/files/a.txt").result_int(), 500u);
    EXPECT_EQ(get("/~ui/client.js").result_int(), 200u);
}

}  // namespace
