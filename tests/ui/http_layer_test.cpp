// The HTTP front of the layer in this process, where the sessions it makes can be looked at.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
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
#include "ui/source_sender.hpp"
#include "ui/test_driver.hpp"

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The header counts only when the peer itself is on the trusted list. Then the last entry of the
// last field is taken, since that is the one the proxy added; whatever stands before it may have
// come from the client.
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
    // The limit is inclusive: three levels pass and four fail. In the case with the escaped
    // backslash the string closes, so the three brackets after it open levels 2, 3 and 4.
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

// The plain reader takes the bodies the page sends and reads them as the full parser's value
// reads; any other body goes to the full parser, which reads it or refuses it with its reason.
TEST(EventRequestReading, ThePlainReaderReadsWhatItTakesAsTheFullParserDoesAndLeavesTheRestToIt) {
    struct Case {
        std::string text;
        bool plain;          // read by the plain reader
        // Empty when the body must be accepted.
        std::string refusal;  // the full parser's reason, when it refuses the body
    };
    // Checks further down pick cases 1, 2, 3 and 6 by index, so new ones belong after those. The
    // plain reader takes an integer of 18 digits but leaves one of 19 to the full parser, even
    // though it would fit 64 bits. The event id 2147483648 is one more than a 32-bit int holds.
    // The last case puts 65 arrays inside the outer object, 66 levels in all.
    const Case cases[] = {
        {R"({"session":"0123abcd","seq":7,"values":[],"event":{"type":"timer","id":12}})", true, ""},
        {R"( { "values" : [ {"id":3,"text":"abc","row":-1} , {"id":4,"width":800,"height":0} ] ,
               "seq":1 , "session" : "s" } )", true, ""},
        {"{\"session\":\"s\",\r\n\"seq\":-0,\t\"event\":{\"type\":\"confirm\",\"box\":2,\"answer\":\"yes\"}}", true, ""},
        // Repeated keys: the last value counts, and nothing of an earlier one stays.
        {R"({"session":"a","seq":1,"session":"b","event":{"type":"uploaded","token":"t"},"event":{"type":"click"},)"
         R"("values":[{"id":1,"text":"x"}],"values":[{"id":2,"row":1,"row":3}]})", true, ""},
        // Keys the request does not use, of every kind, at every level.
        {R"({"x":{"a":[1,true,null,"s",{}],"b":false},"session":"s","seq":2,"values":[{"id":1,"y":[[]]}],)"
         R"("event":{"type":"cellclick","id":5,"row":0,"col":1}})", true, ""},
        {R"({"session":"s","seq":123456789012345678})", true, ""},
        // Valid JSON of another form: the full parser reads it.
        {R"({"session":"s","seq":1,"values":[{"id":1,"text":"a\"b\u0041"}]})", false, ""},
        {"{\"session\":\"s\",\"seq\":1,\"values\":[{\"id\":1,\"text\":\"\xe4\xb8\xad\"}]}", false, ""},
        {R"({"session":"s","seq":1,"x":1.5})", false, ""},
        {R"({"session":"s","seq":1234567890123456789})", false, ""},
        {R"({"se\u0071":1,"session":"s"})", false, ""},
        // Refused, with the reason the page is told.
        {R"({"seq":1})", false, "session must be a string"},
        {R"({"session":"s","seq":"1"})", false, "seq must be an integer"},
        {R"({"session":"s","seq":17777777777777777777777777777777777777777})", false, "seq must be an integer"},
        {R"({"session":"s","seq":1,"event":{"id":2147483648}})", false, "event id must be an integer"},
        {R"({"session":"s","seq":1,"event":{"type":"x"},"event":null})", false, "event must be an object"},
        {R"({"session":"s","seq":1,"values":[{"text":"x"}]})", false, "each value needs an integer id"},
        {R"({"session":"s","seq":1,"values":[{"id":1,"row":"2"}]})", false, "value row must be an integer"},
        {R"([{"session":"s","seq":1}])", false, "event request must be an object"},
        {R"({"session":"s","seq":1,})", false, "event is not JSON"},
        {R"({"session":"s","seq":01})", false, "event is not JSON"},
        {R"({"session":"s","seq":1} x)", false, "event is not JSON"},
        {"", false, "event is not JSON"},
        {R"({"session":"s","seq":1,"x":)" + std::string(65, '[') + std::string(65, ']') + "}", false,
         "event nested too deep"},
    };
    for (const Case& k : cases) {
        // Checked for refused bodies too: the plain reader must decline them, because only the
        // full parser gives the reason.
        EXPECT_EQ(ui::readPlainEventRequest(k.text).has_value(), k.plain) << k.text;
        if (!k.refusal.empty()) {
            try {
                // Only a ProtocolError counts as a refusal; an exception of another type leaves
                // the test and fails it.
                ui::parseEventRequest(k.text);
                ADD_FAILURE() << "read: " << k.text;
            } catch (const ui::ProtocolError& e) {
                EXPECT_EQ(std::string(e.what()), k.refusal) << k.text;
            }
            continue;
        }
        // For a plain body this compares the two readers with each other. For the rest it shows
        // that parseEventRequest falls back to the full parser.
        EXPECT_EQ(ui::parseEventRequest(k.text), ui::eventRequestOf(ui::Json::parse(k.text))) << k.text;
    }
    // The fields themselves, of a body with every kind of them.
    const ui::EventRequest repeated = ui::parseEventRequest(cases[3].text);
    EXPECT_EQ(repeated.session, "b");
    EXPECT_EQ(repeated.event.type, "click");
    EXPECT_EQ(repeated.event.token, "");
    ASSERT_EQ(repeated.values.size(), 1u);
    EXPECT_EQ(repeated.values[0].id, 2);
    EXPECT_EQ(repeated.values[0].row, 3);
    EXPECT_EQ(repeated.values[0].text, std::nullopt);
    const ui::EventRequest sized = ui::parseEventRequest(cases[1].text);
    ASSERT_EQ(sized.values.size(), 2u);
    EXPECT_EQ(sized.values[0].text, "abc");
    EXPECT_EQ(sized.values[0].row, -1);
    EXPECT_EQ(sized.values[1].width, 800);
    EXPECT_EQ(sized.values[1].height, 0);
    const ui::PageEvent answered = ui::parseEventRequest(cases[2].text).event;
    EXPECT_EQ(answered.box, 2);
    EXPECT_EQ(answered.answer, "yes");
    // A field the event does not carry stays unset, which differs from an id of 0.
    EXPECT_EQ(answered.id, std::nullopt);
    EXPECT_EQ(ui::parseEventRequest(cases[6].text).values[0].text, "a\"bA");
}

TEST(SocketFrame, AnAnswerGoesAsItIsAndARefusalCarriesItsStatus) {
    const std::string answer = R"({"changes":[],"seq":3})";
    EXPECT_EQ(ui::socketFrame({200, answer}), answer);
    struct Case {
        ui::EventReply reply;
        ui::Json frame;
    };
    // The status moves into the frame, next to the error text taken from the reply's body. The
    // body "busy" is not JSON, so its frame carries the general text "error". Frames are compared
    // as parsed values, so the order of keys does not matter.
    const std::vector<Case> cases = {
        {{400, R"({"error":"event is not JSON"})"}, {{"status", 400}, {"error", "event is not JSON"}}},
        {{500, R"({"error":"internal error"})"}, {{"status", 500}, {"error", "internal error"}}},
        {{503, "busy"}, {{"status", 503}, {"error", "error"}}},
    };
    for (const Case& k : cases) EXPECT_EQ(ui::Json::parse(ui::socketFrame(k.reply)), k.frame) << k.reply.body;
}

// Runs the application and its HTTP server inside the test process and talks to them over a real
// loopback socket. A test calls serve() once with its settings, then get(), request() or open().
// Because the Application is at hand, a session opened over HTTP can be looked up and examined
// directly.
class HttpLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only chooses a name; a test that needs files there creates the folders itself.
        root_ = std::filesystem::temp_directory_path() / ("ui-http-" + std::to_string(std::random_device{}()));
    }
    void TearDown() override {
        // The order matters: the server stops, the I/O threads go, and only then the server and
        // the application they were built on. A test that never called serve() has no server to
        // stop.
        if (server_) server_->stop();
        io_.reset();
        server_.reset();
        app_.reset();
        std::filesystem::remove_all(root_);
    }
    void serve(std::vector<std::string> trustedProxies,
               std::function<ui::StaticDecision(const ui::StaticLookup&, const std::string&)> staticAccess = {},
               std::vector<ui::StaticMount> moreMounts = {}) {
        // All settings have to be in place before the Application is built from them; the extra
        // mounts are added to the demo's own.
        auto settings = demo::demoSettings(root_);
        for (auto& m : moreMounts) settings.mounts.push_back(std::move(m));
        settings.trustedProxies = std::move(trustedProxies);
        settings.staticAccess = std::move(staticAccess);
        app_ = std::make_unique<ui::Application>(
            settings, [](ui::Session&) { return std::make_unique<demo::DemoModule>(); },
            [](ui::Session& s) { return std::make_unique<demo::TfrmDemo>(s); });
        server_ = std::make_unique<ui::HttpServer>(*app_);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // listen returns the port it got.
        port_ = server_->listen("127.0.0.1", 0);
        io_ = std::make_unique<ui::testing::IoThreads>(*app_);
    }
    http::response<http::string_body> get(const std::string& target, const std::string& forwardedFor = {}) {
        // Fields is declared further down, which is fine because a member function's body sees the
        // whole class.
        return request(http::verb::get, target, forwardedFor.empty() ? Fields{} : Fields{{"X-Forwarded-For", forwardedFor}});
    }
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Opens a new connection for each request and blocks until the answer is read, so the local
    // io_context never has to run. The target goes out exactly as given, with no tidying of "..".
    // An answer cut short makes http::read throw boost::system::system_error.
    http::response<http::string_body> request(http::verb verb, const std::string& target, const Fields& fields) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        http::request<http::empty_body> req(verb, target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [name, value] : fields) req.set(name, value);
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Raised to 64 MiB, since Beast's default limit for a response is 8 MiB.
        parser.body_limit(64 << 20);
        // An answer to HEAD states a Content-Length but has no body; without this the parser would
        // wait for one.
        if (verb == http::verb::head) parser.skip(true);
        http::read(socket, buffer, parser);
        return parser.release();
    }
    // The session a GET / with that X-Forwarded-For opened.
    std::shared_ptr<ui::Session> open(const std::string& forwardedFor) {
        const auto res = get("/", forwardedFor);
        const std::string open = "id=\"ui-boot\">";
        // The page carries its start data as JSON between this tag and the next </script>; the
        // session id in it leads to the session object in the application.
        const auto from = res.body().find(open) + open.size();
        const auto boot = ui::Json::parse(res.body().substr(from, res.body().find("</script>", from) - from));
        return app_->findSession(boot["session"].get<std::string>());
    }
    std::filesystem::path root_;
    // Declared in the order they are built, so that members still set at destruction also go in
    // reverse: threads, server, application.
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<ui::HttpServer> server_;
    std::unique_ptr<ui::testing::IoThreads> io_;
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
    // The access check throws whenever it is asked. The script under /~ui/ is still served, so a
    // request for it does not depend on this check.
    serve({}, [](const ui::StaticLookup&, const std::string&) -> ui::StaticDecision { throw std::runtime_error("database gone"); });
    EXPECT_EQ(get("/files/a.txt").result_int(), 500u);
    EXPECT_EQ(get("/~ui/client.js").result_int(), 200u);
}

// Files of a mount with a source: an in-memory store whose readers hand out a few bytes at a
// time, one object whose reader breaks off, and a name whose lookup fails as an unreachable
// store's would.
class PieceReader final : public ui::StaticReader {
public:
    PieceReader(std::string bytes, bool breaks) : bytes_(std::move(bytes)), breaks_(breaks) {}
    std::size_t read(char* out, std::size_t n) override {
        // Tested before each piece, so a breaking reader has already handed out at least half of
        // its bytes when it throws, by which time the header has been sent.
        if (breaks_ && at_ >= bytes_.size() / 2) throw std::runtime_error("the store went away");
        // At most 70001 bytes a call, however many are asked for, so the caller has to accept
        // short reads and ask again; 0 means the end. at_ never passes the size, so the
        // subtraction cannot wrap. All three values must be size_t for std::min to take the list.
        const std::size_t k = std::min({n, bytes_.size() - at_, std::size_t{70001}});
        std::memcpy(out, bytes_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    std::string bytes_;
    bool breaks_;
    std::size_t at_ = 0;
};

// Builds a mount under obj/ whose files live in a map. Both functions hold their own copy of it,
// since they are called long after the argument is gone.
ui::StaticMount sourcedMount(const std::map<std::string, std::string>& objects) {
    auto source = std::make_shared<ui::StaticSource>();
    // Has three outcomes that the server tells apart: an object, nothing for an unknown name
    // (404), and an exception for a store that cannot be reached (503). The ETag is made from the
    // size alone, so an object of 19 bytes gets "v-19".
    source->find = [objects](const std::string& relative) -> std::optional<ui::StaticObject> {
        if (relative == "down.bin") throw std::runtime_error("cannot reach the store");
        const auto it = objects.find(relative);
        if (it == objects.end()) return std::nullopt;
        return ui::StaticObject{it->second.size(), "\"v-" + std::to_string(it->second.size()) + "\"", 1563446725};
    };
    // The reader gets only the requested part, so its end is the end of the range and not of the
    // object. at() throws for an unknown name, so find has to have succeeded first.
    source->open = [objects](const std::string& relative, std::uint64_t first, std::uint64_t count) {
        return std::make_unique<PieceReader>(objects.at(relative).substr(first, count), relative == "broken.bin");
    };
    return ui::StaticMount{"obj/", {}, true, "private, no-cache", source};
}

TEST_F(HttpLayerTest, AFileFromASourceGoesOutWithRangesAndValidators) {
    // Three full chunks and a remainder, so the sender has to go round several times and finish
    // with a partly filled chunk.
    std::string big(3 * ui::SourceSender::kChunk + 12345, '\0');
    // i * 7 alone would repeat every 256 bytes; the slow shift by i / 1000 makes a piece that is
    // misplaced or sent twice show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    serve({}, {}, {sourcedMount({{"doc/big.pdf", big}, {"broken.bin", big}, {"empty.txt", ""}})});
    const std::string etag = "\"v-" + std::to_string(big.size()) + "\"";

    const auto whole = get("/obj/doc/big.pdf");
    EXPECT_EQ(whole.result_int(), 200u);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(whole.body() == big);
    EXPECT_EQ(whole[http::field::etag], etag);
    EXPECT_EQ(whole[http::field::last_modified], "Thu, 18 Jul 2019 10:45:25 GMT");
    EXPECT_EQ(whole[http::field::content_type], "application/pdf");
    EXPECT_EQ(whole["Content-Security-Policy"], "sandbox");
    EXPECT_EQ(whole["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(whole[http::field::cache_control], "private, no-cache");
    EXPECT_EQ(whole[http::field::accept_ranges], "bytes");

    struct Case {
        std::string range;
        std::size_t from, count;
    };
    // Both ends of a range are included, so 0-0 is one byte and 1048000-2097999 is 1050000 bytes.
    // "-10" means the last ten bytes, and "3000000-" runs to the end, so the object must be longer
    // than that.
    for (const Case& c : {Case{"bytes=0-0", 0, 1}, Case{"bytes=1048000-2097999", 1048000, 1050000},
                          Case{"bytes=-10", big.size() - 10, 10}, Case{"bytes=3000000-", 3000000, big.size() - 3000000}}) {
        const auto part = request(http::verb::get, "/obj/doc/big.pdf", {{"Range", c.range}});
        EXPECT_EQ(part.result_int(), 206u) << c.range;
        EXPECT_TRUE(part.body() == big.substr(c.from, c.count)) << c.range;
        EXPECT_EQ(part[http::field::content_range], "bytes " + std::to_string(c.from) + "-" +
                                                        std::to_string(c.from + c.count - 1) + "/" + std::to_string(big.size()));
    }
    // A range that starts past the end cannot be satisfied, hence 416 and not an empty 206.
    EXPECT_EQ(request(http::verb::get, "/obj/doc/big.pdf", {{"Range", "bytes=99999999-"}}).result_int(), 416u);
    const auto unchanged = request(http::verb::get, "/obj/doc/big.pdf", {{"If-None-Match", etag}});
    EXPECT_EQ(unchanged.result_int(), 304u);
    EXPECT_TRUE(unchanged.body().empty());
    const auto head = request(http::verb::head, "/obj/doc/big.pdf", {});
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_length], std::to_string(big.size()));
    // An object of size 0 exists, so it gets 200 with an empty body and not 404.
    EXPECT_EQ(get("/obj/empty.txt").result_int(), 200u);
    EXPECT_EQ(get("/obj/empty.txt").body(), "");

    EXPECT_EQ(get("/obj/doc/none.pdf").result_int(), 404u);
    EXPECT_EQ(get("/obj/doc/../doc/big.pdf").result_int(), 404u) << "the path rules hold for a source too";
    EXPECT_EQ(get("/obj/down.bin").result_int(), 503u);
    // Once the header is out a failure can only cut the answer short.
    EXPECT_THROW(get("/obj/broken.bin"), boost::system::system_error);
    EXPECT_EQ(get("/obj/doc/big.pdf").body().size(), big.size()) << "the server goes on";
}

// A file of a folder and the same bytes from a source get one answer: the same decision makes
// both headers, only the sender differs. "{tag}" in a field stands for the file's own ETag.
TEST_F(HttpLayerTest, AFolderAndASourceAnswerAlike) {
    // 19 bytes that are not valid UTF-8, so the charset in the answer has to come from looking at
    // the content. The range "99-" below lies past the end.
    const std::string gbk = "\xd6\xd0\xce\xc4\xce\xc4\xbc\xfe 0123456789";
    std::filesystem::create_directories(root_ / "dir" / "doc");
    std::ofstream(root_ / "dir" / "doc" / "gbk.txt", std::ios::binary) << gbk;
    // The second entry is the modification time. It is set to the one the source reports, so that
    // Last-Modified and the conditions on dates agree for both files.
    const timespec times[2] = {{1563446725, 0}, {1563446725, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "dir" / "doc" / "gbk.txt").c_str(), times, 0), 0);
    ui::StaticMount folder{"dir/", root_ / "dir", true, "private, no-cache", nullptr};
    // The name given with the decision is the one offered to the browser in Content-Disposition,
    // in place of gbk.txt.
    serve({}, [](const ui::StaticLookup&, const std::string&) { return ui::StaticDecision{true, "记事本 \"终\".txt"}; },
          {folder, sourcedMount({{"doc/gbk.txt", gbk}})});

    // These are compared only between the two mounts: no status is stated, so a change that alters
    // both answers alike passes here.
    const Fields cases[] = {
        {},
        {{"Range", "bytes=2-5"}},
        {{"Range", "bytes=2-5"}, {"If-Range", "{tag}"}},
        {{"Range", "bytes=2-5"}, {"If-Range", "\"other\""}},
        {{"Range", "bytes=99-"}},
        {{"If-None-Match", "\"x\", W/{tag}"}},
        {{"If-Modified-Since", "Thu, 18 Jul 2019 10:45:25 GMT"}},
        {{"If-Match", "\"x\""}},
        {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
        {{"Accept-Encoding", "gzip, br"}},
    };
    for (const Fields& fields : cases) {
        std::vector<http::response<http::string_body>> answers;
        for (const char* target : {"/dir/doc/gbk.txt", "/obj/doc/gbk.txt"}) {
            // Each mount has its own ETag, so it is asked for per target and put in place of the
            // five characters "{tag}".
            const std::string tag(get(target)[http::field::etag]);
            Fields sent = fields;
            for (auto& [name, value] : sent)
                if (auto at = value.find("{tag}"); at != std::string::npos) value.replace(at, 5, tag);
            answers.push_back(request(http::verb::get, target, sent));
        }
        const std::string what = fields.empty() ? "plain" : fields.front().first + ": " + fields.front().second;
        EXPECT_EQ(answers[0].result_int(), answers[1].result_int()) << what;
        EXPECT_TRUE(answers[0].body() == answers[1].body()) << what;
        std::map<std::string, std::string> headers[2];
        for (int i = 0; i < 2; ++i)
            for (const auto& f : answers[i]) headers[i][std::string(f.name_string())] = std::string(f.value());
        // Date may differ by a second between the two requests and the ETags are made differently,
        // so both are taken out before comparing. Everything else, Content-Length and
        // Content-Range included, must be equal.
        for (auto* h : {&headers[0], &headers[1]}) {
            EXPECT_EQ(h->count("Date"), 1u) << what;
            h->erase("Date");
            h->erase("ETag");
        }
        EXPECT_EQ(headers[0], headers[1]) << what;
    }
    const auto whole = get("/obj/doc/gbk.txt");
    EXPECT_EQ(whole[http::field::content_type], "text/plain; charset=gb18030");
    // The quotes around 终 are dropped from the plain filename, where they would end the quoted
    // string early. The filename* form keeps them as %22 and the space as %20.
    EXPECT_EQ(whole["Content-Disposition"],
              "inline; filename=\"记事本 终.txt\"; filename*=UTF-8''%E8%AE%B0%E4%BA%8B%E6%9C%AC%20%22%E7%BB%88%22.txt");
}

}  // namespace
