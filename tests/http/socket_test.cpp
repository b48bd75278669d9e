// The event socket over the wire (the demo server): who may open one, and that its frames are
// answered exactly as POST /~ui/event answers the same bodies.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <functional>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "http/server_process.hpp"

using namespace http_test;
namespace websocket = boost::beast::websocket;

namespace {

// A page as a browser holds it: its session, its controls and the cookie its server set.
struct Page {
    std::string session;
    std::string cookie;  // "ui_browser=…"
    std::map<std::string, int> ids;
    Json event(long seq, const std::string& type, const std::string& control) const {
        return Json{{"session", session}, {"seq", seq}, {"values", Json::array()}, {"event", {{"type", type}, {"id", ids.at(control)}}}};
    }
};

Page openPage(unsigned short port) {
    Client c(port);
    const Response r = c.get("/");
    Page p;
    const Json b = boot(r.body);
    p.session = b["session"];
    const std::string set = r.header("Set-Cookie");
    p.cookie = set.substr(0, set.find(';'));
    for (const auto& control : b["answer"]["changes"][0]["controls"]) p.ids[control["name"]] = control["id"];
    return p;
}

// One event socket, spoken to synchronously.
class Socket {
public:
    Socket(unsigned short port, const std::string& target, const std::string& cookie, bool offerDeflate = false) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        if (offerDeflate) {
            websocket::permessage_deflate pmd;
            pmd.client_enable = true;
            ws_.set_option(pmd);
        }
        ws_.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
        ws_.handshake(response_, "127.0.0.1", target, error_);
    }
    bool open() const { return !error_; }
    std::string ask(const std::string& frame, bool binary = false) {
        ws_.binary(binary);
        ws_.write(boost::asio::buffer(frame));
        return read();
    }
    std::string read() {
        beast::flat_buffer b;
        ws_.read(b);
        return beast::buffers_to_string(b.data());
    }
    // Waits for the server to end the socket, reading what comes meanwhile; the error the read
    // ended with, or would_block when the socket was still open when the time was up.
    beast::error_code waitForEnd(std::chrono::milliseconds limit) {
        beast::error_code ended = boost::asio::error::would_block;
        beast::flat_buffer b;
        std::function<void(beast::error_code, std::size_t)> onRead = [&](beast::error_code ec, std::size_t) {
            if (ec) ended = ec;
            else ws_.async_read(b, onRead);
        };
        ws_.async_read(b, onRead);
        io_.restart();
        io_.run_for(limit);
        if (ended == boost::asio::error::would_block) {
            ws_.next_layer().cancel();
            io_.run();
            ended = boost::asio::error::would_block;
        }
        return ended;
    }
    websocket::stream<tcp::socket>& stream() { return ws_; }
    const websocket::response_type& handshakeAnswer() const { return response_; }
    // Bytes this end has received on the connection so far, as the kernel counts them.
    std::uint64_t bytesReceived() {
        // glibc's tcp_info stops before the byte counters Linux has filled in since 4.1.
        struct {
            tcp_info base;
            std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
        } info{};
        socklen_t len = sizeof info;
        if (getsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
            throw std::runtime_error("TCP_INFO failed");
        return info.bytesReceived;
    }

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    websocket::response_type response_;
    beast::error_code error_;
};

std::string socketTarget(const std::string& session) { return "/~ui/socket?session=" + session; }

class SocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<std::filesystem::path>(freshFolder("ui-socket"));
        server_ = std::make_unique<ServerProcess>(
            UI_DEMO_SERVER_BIN, std::vector<std::string>{"--port", "0", "--root", root_->string(), "--allowed-origin",
                                                         "https://disk.example.org"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        std::filesystem::remove_all(*root_);
        root_.reset();
    }
    static unsigned short port() { return server_->port(); }
    static std::unique_ptr<std::filesystem::path> root_;
    static std::unique_ptr<ServerProcess> server_;
};
std::unique_ptr<std::filesystem::path> SocketTest::root_;
std::unique_ptr<ServerProcess> SocketTest::server_;

TEST_F(SocketTest, OnlyTheBrowserOfALiveSessionMayOpenItsSocket) {
    const Page mine = openPage(port());
    const Page other = openPage(port());
    const std::string host = "127.0.0.1:" + std::to_string(port());
    struct Case {
        const char* what;
        std::string target;
        std::string cookie;
        unsigned status;
        std::map<std::string, std::string> origin{};  // Origin and Host, when the case sends them
    };
    const Case cases[] = {
        {"its own browser", socketTarget(mine.session), mine.cookie, 101},
        {"no cookie", socketTarget(mine.session), "", 403},
        {"another browser's cookie", socketTarget(mine.session), other.cookie, 403},
        {"a made-up cookie", socketTarget(mine.session), "ui_browser=" + std::string(32, 'a'), 403},
        {"unknown session", socketTarget(std::string(32, '0')), mine.cookie, 403},
        {"no session named", "/~ui/socket", mine.cookie, 403},
        // The page of another site, with the cookie the browser sends along.
        {"its own origin", socketTarget(mine.session), mine.cookie, 101, {{"Origin", "http://" + host}, {"Host", host}}},
        {"its own origin, names in other case", socketTarget(mine.session), mine.cookie, 101,
         {{"Origin", "HTTP://Disk.Example.Org"}, {"Host", "disk.example.org:80"}}},
        {"a foreign origin", socketTarget(mine.session), mine.cookie, 403, {{"Origin", "http://evil.example"}, {"Host", host}}},
        {"the same host on another port", socketTarget(mine.session), mine.cookie, 403,
         {{"Origin", "http://127.0.0.1:1"}, {"Host", host}}},
        {"an origin that only begins like the host", socketTarget(mine.session), mine.cookie, 403,
         {{"Origin", "http://" + host + ".evil.example"}, {"Host", host}}},
        {"an opaque origin", socketTarget(mine.session), mine.cookie, 403, {{"Origin", "null"}, {"Host", host}}},
        {"an origin the settings allow (a proxy that rewrites the Host)", socketTarget(mine.session), mine.cookie, 101,
         {{"Origin", "https://disk.example.org"}, {"Host", host}}},
        {"that origin over plain HTTP", socketTarget(mine.session), mine.cookie, 403,
         {{"Origin", "http://disk.example.org"}, {"Host", host}}},
    };
    for (const Case& k : cases) {
        Client c(port());
        std::map<std::string, std::string> upgrade{{"Connection", "Upgrade"},
                                                   {"Upgrade", "websocket"},
                                                   {"Sec-WebSocket-Version", "13"},
                                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
        if (!k.cookie.empty()) upgrade["Cookie"] = k.cookie;
        upgrade.insert(k.origin.begin(), k.origin.end());
        EXPECT_EQ(c.get(k.target, upgrade).status, k.status) << k.what;
        if (k.origin.empty()) {
            EXPECT_EQ(Socket(port(), k.target, k.cookie).open(), k.status == 101) << k.what;
        }
    }
    // The path without an upgrade is no page.
    Client plain(port());
    EXPECT_EQ(plain.get(socketTarget(mine.session), {{"Cookie", mine.cookie}}).status, 400u);
    EXPECT_TRUE(server_->alive());
}

TEST_F(SocketTest, AnOfferOfDeflateIsTakenWithBoundedStateAndAnswersComeSmallerButTheSame) {
    std::string answers[2];
    std::uint64_t bytes[2] = {};
    for (int deflate = 0; deflate < 2; ++deflate) {
        SCOPED_TRACE(deflate ? "with permessage-deflate" : "without");
        const Page p = openPage(port());
        Socket s(port(), socketTarget(p.session), p.cookie, deflate == 1);
        ASSERT_TRUE(s.open());
        const std::string extensions(s.handshakeAnswer()[http::field::sec_websocket_extensions]);
        if (deflate) {
            EXPECT_EQ(extensions, "permessage-deflate; server_no_context_takeover; server_max_window_bits=12; client_max_window_bits=12");
        } else {
            EXPECT_EQ(extensions, "") << "nothing is negotiated that was not offered";
        }
        EXPECT_NE(std::string(s.handshakeAnswer()[http::field::date]), "");
        const std::uint64_t before = s.bytesReceived();
        answers[deflate] = s.ask(p.event(1, "click", "btnStart").dump());
        bytes[deflate] = s.bytesReceived() - before;
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_LT(bytes[1], bytes[0]) << "the answer of " << answers[0].size() << " bytes went as " << bytes[1];
}

TEST_F(SocketTest, FramesAreAnsweredLikePostedEventsAndARepeatedSeqRunsNothingAgain) {
    const Page p = openPage(port());
    Socket s(port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(Json::parse(s.ask(p.event(1, "click", "btnStart").dump()))["seq"], 1);

    const std::string tick = p.event(2, "timer", "tmTick").dump();
    const std::string first = s.ask(tick);
    EXPECT_NE(first.find("\"text\":\"1\""), std::string::npos) << first;
    // Asked again (an answer lost with its socket): the kept answer, and the tick did not run twice.
    EXPECT_EQ(s.ask(tick), first);
    Client post(port());
    EXPECT_EQ(post.request(http::verb::post, "/~ui/event", tick).body, first);
    const std::string next = s.ask(p.event(3, "timer", "tmTick").dump());
    EXPECT_NE(next.find("\"text\":\"2\""), std::string::npos) << next;
    // POST and the socket share the session's numbering.
    const Response posted = post.request(http::verb::post, "/~ui/event", p.event(4, "timer", "tmTick").dump());
    EXPECT_NE(posted.body.find("\"text\":\"3\""), std::string::npos) << posted.body;
}

TEST_F(SocketTest, AFrameThePostPathRefusesGetsItsStatusAndTheSocketGoesOn) {
    const Page p = openPage(port());
    const Page other = openPage(port());
    Socket s(port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(s.open());
    struct Case {
        const char* what;
        std::string frame;
        bool binary;
        int status;
    };
    const Case cases[] = {
        {"not JSON", "{\"session\":", false, 400},
        {"seq of the wrong type", Json{{"session", p.session}, {"seq", "1"}}.dump(), false, 400},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), false, 400},
        {"a binary frame", p.event(1, "click", "btnHello").dump(), true, 400},
        {"an event of another session", other.event(1, "click", "btnHello").dump(), false, 400},
    };
    for (const Case& k : cases) {
        const Json answer = Json::parse(s.ask(k.frame, k.binary));
        EXPECT_EQ(answer.value("status", 0), k.status) << k.what << ": " << answer;
        EXPECT_TRUE(answer.value("error", Json()).is_string()) << k.what << ": " << answer;
    }
    // An unknown session is no fault of the frame: the invalid-session page, as over POST.
    Json lost = p.event(5, "click", "btnHello");
    lost["session"] = std::string(32, 'f');
    EXPECT_NE(Json::parse(s.ask(lost.dump())).value("document", "").find("class=invalid"), std::string::npos);
    EXPECT_EQ(Json::parse(s.ask(p.event(1, "click", "btnHello").dump()))["seq"], 1);
}

TEST_F(SocketTest, AFrameOverTheEventLimitClosesTheSocket) {
    const Page p = openPage(port());
    Socket s(port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(s.open());
    Json big = p.event(1, "click", "btnHello");
    big["values"] = Json::array({{{"id", 2}, {"text", std::string(1 << 20, 'x')}}});
    beast::error_code ec;
    s.stream().write(boost::asio::buffer(big.dump()), ec);
    beast::flat_buffer b;
    s.stream().read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(s.stream().reason().code, websocket::close_code::too_big);
    // The session itself goes on, over a new socket.
    Socket again(port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(Json::parse(again.ask(p.event(1, "click", "btnHello").dump()))["seq"], 1);
}

}  // namespace

namespace {

// A server whose event sockets are taken for dead after 300 ms of silence.
TEST(SocketSilence, ASilentSocketIsClosedWhileEventsPingsOrASlowFrameKeepItOpen) {
    const auto root = freshFolder("ui-socket-silence");
    ServerProcess server(UI_DEMO_SERVER_BIN, {"--port", "0", "--root", root.string(), "--socket-idle-ms", "300"});
    const Page p = openPage(server.port());
    Socket talking(server.port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(talking.open());
    // Events every 100 ms, then pings only, each stretch longer than the timeout.
    for (long seq = 1; seq <= 5; ++seq) {
        EXPECT_EQ(Json::parse(talking.ask(p.event(seq, "timer", "tmTick").dump()))["seq"], seq);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 6; ++i) {
        talking.stream().ping({});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Json::parse(talking.ask(p.event(6, "timer", "tmTick").dump()))["seq"], 6);
    // One event sent as a message in pieces, the whole longer than the timeout (a slow link).
    const std::string slow = p.event(7, "timer", "tmTick").dump();
    const std::size_t piece = slow.size() / 6 + 1;
    for (std::size_t at = 0; at < slow.size(); at += piece) {
        const bool last = at + piece >= slow.size();
        talking.stream().write_some(last, boost::asio::buffer(slow.data() + at, std::min(piece, slow.size() - at)));
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Json::parse(talking.read())["seq"], 7);

    // Silent from now on: the server closes it, and the session goes on over a new socket.
    const beast::error_code ended = talking.waitForEnd(std::chrono::seconds(10));
    EXPECT_NE(ended, boost::asio::error::would_block) << "still open after 10 s of silence";
    EXPECT_TRUE(ended == boost::asio::error::eof || ended == boost::asio::error::connection_reset) << ended.message();
    Socket again(server.port(), socketTarget(p.session), p.cookie);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(Json::parse(again.ask(p.event(8, "timer", "tmTick").dump()))["seq"], 8);
    std::filesystem::remove_all(root);
}

}  // namespace
