// The resumable uploads (/~ui/tus) against the demo server: each rule of the protocol as a row of
// a table, then the cases that need a connection held open, cut, or time to pass.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <fstream>
#include <thread>

#include "http/server_process.hpp"

using namespace http_test;

namespace {

// Returns the raw digest bytes in base64, not hex: callers put it after the algorithm's name and a
// space to form an Upload-Checksum value. `n` is set by EVP_Digest to the digest's real length, so
// the same buffer serves sha1 (20 bytes) and sha256 (32 bytes).
std::string digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return base64(std::string(reinterpret_cast<char*>(out), n));
}

using Headers = std::map<std::string, std::string>;

// A page of the demo with its browser cookie, its upload window open, speaking tus.
struct TusPage {
    // Loads "/" and takes from the page's boot data what later calls need: the session and the ids
    // of the controls. Passing another page's cookie makes a second session in the same browser;
    // passing none makes a new browser. The upload window is still closed afterwards, so a test
    // calls openWindow() before it creates an upload.
    explicit TusPage(unsigned short port, const std::string& cookie = {}) : port(port), client(port) {
        Response page = client.get("/", cookie.empty() ? Headers{} : Headers{{"Cookie", cookie}});
        const std::string set = page.header("Set-Cookie");
        // Keeps the name=value pair and drops the attributes: "ui_browser=x; Path=/" becomes
        // "ui_browser=x", which can be sent back as a Cookie header as it is. The parameter hides
        // the member, hence `this->`.
        this->cookie = set.substr(0, set.find(';'));
        Json b = boot(page.body);
        session = b["session"];
        for (const auto& c : b["answer"]["changes"][0]["controls"]) ids[c["name"]] = c["id"];
        // Throws if the page has no such control, so a changed demo fails here and not later with
        // control 0 in the metadata.
        control = ids.at("upFile");
    }
    // Sends one user event for this session and returns the parsed answer. `seq` is raised before
    // use, so the first event carries 1; all events must go through here to keep the numbers in
    // step. Throws on any status but 200, which ends the running test.
    Json event(Json e) {
        Json req{{"session", session}, {"seq", ++seq}, {"event", std::move(e)}};
        Response r = client.request(http::verb::post, "/~ui/event", req.dump(), {{"Cookie", cookie}});
        if (r.status != 200) throw std::runtime_error("event failed: " + r.body);
        return Json::parse(r.body);
    }
    // Needed before create(): an upload for a session whose window is closed is answered with 404.
    // The same holds after an event has closed the window again.
    void openWindow() { event({{"type", "click"}, {"id", ids.at("btnUpload")}}); }
    // Builds the Upload-Metadata value: comma-separated pairs of a key, a space and the value in
    // base64. The session and control in it tie the new upload to a window; the cookie is sent
    // separately and must belong to the same browser.
    std::string metadata(const std::string& fileName) const {
        return "session " + base64(session) + ",control " + base64(std::to_string(control)) + ",filename " + base64(fileName);
    }
    // One tus request on a connection of its own, with the protocol's version and this browser's cookie.
    Response tus(http::verb method, const std::string& target, const std::string& body = {}, Headers headers = {}) {
        // emplace leaves an existing key alone, so a header given by the caller wins over the
        // usual one. Keys are compared with their case, so a caller must spell them exactly as
        // here: "cookie" would be added beside "Cookie", not replace it.
        headers.emplace("Tus-Resumable", "1.0.0");
        headers.emplace("Cookie", cookie);
        // Runs after the defaults were offered: an empty value first keeps the default out, then
        // is removed itself, so {"Tus-Resumable", ""} sends no version at all. Erasing before the
        // emplace calls would let the default back in.
        for (auto it = headers.begin(); it != headers.end();) it = it->second.empty() ? headers.erase(it) : std::next(it);
        Client c(port);
        // A POST gets the content type just when it carries first bytes; a plain creation goes
        // without. A PATCH gets it even with an empty body, as when a complete upload is asked for
        // its token again.
        if (method == http::verb::patch || (method == http::verb::post && !body.empty()))
            headers.emplace("Content-Type", "application/offset+octet-stream");
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        req.prepare_payload();
        http::write(c.socket(), req);
        // The answer to a HEAD may state a length but has no body, so the reader must be told or
        // it would wait for bytes that do not come.
        return c.read(method == http::verb::head);
    }
    // A new upload of `length` bytes; its address.
    std::string create(std::uint64_t length, const std::string& fileName = "a.bin") {
        // Throws instead of using ASSERT, which works only in functions that return void. The
        // returned Location is a path and goes unchanged into tus() as the target of later
        // requests.
        Response r = tus(http::verb::post, "/~ui/tus", {},
                         {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", metadata(fileName)}});
        if (r.status != 201) throw std::runtime_error("create failed: " + std::to_string(r.status) + " " + r.body);
        return r.header("Location");
    }
    // An Upload-Offset already in `extra` wins over `offset`, since emplace does not replace it.
    Response patch(const std::string& url, std::uint64_t offset, const std::string& bytes, Headers extra = {}) {
        extra.emplace("Upload-Offset", std::to_string(offset));
        return tus(http::verb::patch, url, bytes, extra);
    }
    // Not a passive look: the HEAD ends a PATCH still running on this upload. Tests that need a
    // PATCH to stay hung watch tempFiles() instead.
    std::string offsetOf(const std::string& url) { return tus(http::verb::head, url).header("Upload-Offset"); }
    // A PATCH of `length` bytes from `offset` on the client's connection that sends `sent` bytes
    // of its body and no more for now.
    void beginPatch(Client& c, const std::string& url, std::uint64_t offset, std::uint64_t length, std::size_t sent,
                    const Headers& extra = {}) {
        // The body type is empty because the library writes just the header here; the body's bytes
        // follow by hand, so fewer can be sent than the header promises.
        http::request<http::empty_body> req(http::verb::patch, url, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set("Tus-Resumable", "1.0.0");
        req.set("Cookie", cookie);
        req.set("Upload-Offset", std::to_string(offset));
        req.set(http::field::content_type, "application/offset+octet-stream");
        // set replaces, so `extra` can override any header above it, but not the Content-Length
        // set after it.
        for (const auto& [k, v] : extra) req.set(k, v);
        // With length 100 and sent 40 the server is left waiting for 60 more bytes for as long as
        // `c` stays open. Destroying `c` then cuts the request mid-body.
        req.content_length(length);
        http::request_serializer<http::empty_body> sr(req);
        http::write_header(c.socket(), sr);
        // The filler is a run of 'p', and the cut-off checksum test computes its digest over the
        // same letter; change both together.
        boost::asio::write(c.socket(), boost::asio::buffer(std::string(sent, 'p')));
    }
    // Hands a finished upload's token to the page as its upload control would, then looks in the
    // answer for the new text of the label lbOut, such as "got a.bin 100". Returns an empty string
    // when the answer does not set that text, so the caller's comparison fails with a readable
    // message.
    std::string uploaded(const std::string& token) {
        Json answer = event({{"type", "uploaded"}, {"id", control}, {"token", token}});
        for (const auto& op : answer["changes"])
            if (op["op"] == "set" && op["id"] == ids.at("lbOut") && op["props"].contains("text")) return op["props"]["text"];
        return {};
    }

    // Kept beside `client` because each tus request opens a new connection to it.
    unsigned short port;
    // Carries the page load and the events; tus requests do not use it, so a cut or refused upload
    // leaves it alone.
    Client client;
    std::string cookie, session;
    // Number of the last event sent; belongs to this session and is changed only in event().
    long seq = 0;
    int control = 0;
    std::map<std::string, int> ids;
};

// Gives each test its own server process and root folder, so uploads and sessions of one test are
// not seen by the next. start() can be called again within a test to run with other options.
class TusTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // Replaces the server and its folder. Pages made before the call hold the old port and
    // session, so the test must make a new TusPage afterwards.
    void start(std::vector<std::string> extra) {
        // The old server goes before its folder is removed, so it is not writing there meanwhile.
        // On the first call both are still empty, hence the check on `root_`.
        server_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
        root_ = freshFolder("ui-tus");
        // Port 0 lets the system pick a free port; tests read the real one from port().
        std::vector<std::string> args{"--port", "0", "--root", root_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ServerProcess>(UI_DEMO_SERVER_BIN, args);
    }
    // Runs after a failed ASSERT too, so the folder is removed in that case as well.
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(root_);
    }
    // The sizes of the uploads' files in the sessions' temporary folders.
    std::vector<std::uintmax_t> tempFiles() const {
        // The order of the sizes is whatever the directory walk gives, so tests compare with a
        // list of one size or with an empty one. Comparing with {40} also proves that there is
        // exactly one file.
        std::vector<std::uintmax_t> sizes;
        // Walking a folder that does not exist would throw; before anything made it, the answer is
        // simply no files.
        if (!std::filesystem::exists(root_ / "temp")) return sizes;
        for (auto& e : std::filesystem::recursive_directory_iterator(root_ / "temp"))
            if (e.is_regular_file()) sizes.push_back(e.file_size());
        return sizes;
    }
    // Waits (a while at most) until the condition holds; whether it does is the caller's to check.
    template <class F>
    static void waitFor(F&& condition) {
        // Up to 1000 tries with 10 ms between them, so about 10 seconds plus the time the
        // condition itself takes. Giving up is silent, so each wait needs a check after it.
        for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsigned short port() const { return server_->port(); }
    std::filesystem::path root_;
    std::unique_ptr<ServerProcess> server_;
};

// One request on an upload of 10 bytes that already holds `before` of "0123456789".
struct Rule {
    const char* what;
    // From 0 to 10. With 0 no preparing PATCH is sent; with 10 the upload is already complete when
    // the row's request comes.
    std::size_t before;
    http::verb method;
    std::string body;
    Headers headers;  // an empty value takes the usual header away
    unsigned status;
    Headers expect;   // "*": present with any value
    std::string offsetAfter;  // Upload-Offset a HEAD then answers; empty: the upload is gone
};

TEST_F(TusTest, EachRuleOfTheProtocol) {
    const std::string bytes = "0123456789";
    // The digits make offsets easy to read: after `before` = 4 the next right byte is '4'. For a
    // refused PATCH `offsetAfter` equals `before`; for "past the length", 8 + 3 = 11 is more than
    // 10, so even the two bytes that would fit are not kept and the offset stays 8.
    const Rule rules[] = {
        {"HEAD tells offset and length", 4, http::verb::head, "", {}, 200,
         {{"Upload-Offset", "4"}, {"Upload-Length", "10"}, {"Cache-Control", "no-store"}, {"Upload-Expires", "*"}}, "4"},
        {"PATCH at the offset", 4, http::verb::patch, "456", {{"Upload-Offset", "4"}}, 204,
         {{"Upload-Offset", "7"}, {"Upload-Expires", "*"}}, "7"},
        {"PATCH at another offset writes nothing", 4, http::verb::patch, "abc", {{"Upload-Offset", "2"}}, 409, {}, "4"},
        {"PATCH without its content type", 0, http::verb::patch, "012", {{"Upload-Offset", "0"}, {"Content-Type", "application/octet-stream"}},
         415, {}, "0"},
        {"PATCH past the length", 8, http::verb::patch, "89x", {{"Upload-Offset", "8"}}, 413, {}, "8"},
        {"PATCH with a matching sha1", 0, http::verb::patch, "0123", {{"Upload-Offset", "0"}, {"Upload-Checksum", "sha1 " + digest(EVP_sha1(), "0123")}},
         204, {{"Upload-Offset", "4"}}, "4"},
        {"PATCH with a matching sha256", 2, http::verb::patch, "23", {{"Upload-Offset", "2"}, {"Upload-Checksum", "sha256 " + digest(EVP_sha256(), "23")}},
         204, {{"Upload-Offset", "4"}}, "4"},
        {"PATCH whose sha1 does not match", 3, http::verb::patch, "345", {{"Upload-Offset", "3"}, {"Upload-Checksum", "sha1 " + digest(EVP_sha1(), "34X")}},
         460, {}, "3"},
        {"PATCH whose sha256 does not match", 0, http::verb::patch, "0", {{"Upload-Offset", "0"}, {"Upload-Checksum", "sha256 " + digest(EVP_sha256(), "1")}},
         460, {}, "0"},
        {"PATCH with an unknown checksum", 0, http::verb::patch, "0", {{"Upload-Offset", "0"}, {"Upload-Checksum", "md5 " + base64("0123456789abcdef")}},
         400, {}, "0"},
        {"PATCH of another version", 1, http::verb::patch, "1", {{"Upload-Offset", "1"}, {"Tus-Resumable", "0.2.2"}}, 412,
         {{"Tus-Version", "1.0.0"}}, "1"},
        {"HEAD without a version", 1, http::verb::head, "", {{"Tus-Resumable", ""}}, 412, {{"Tus-Version", "1.0.0"}}, "1"},
        {"PATCH of the last bytes hands over the token", 7, http::verb::patch, "789", {{"Upload-Offset", "7"}}, 204,
         {{"Upload-Offset", "10"}, {"X-UI-Upload-Token", "*"}}, "10"},
        {"an empty PATCH of a complete upload answers its token again", 10, http::verb::patch, "", {{"Upload-Offset", "10"}},
         204, {{"Upload-Offset", "10"}, {"X-UI-Upload-Token", "*"}}, "10"},
        {"DELETE drops the upload", 5, http::verb::delete_, "", {}, 204, {}, ""},
        {"GET is no tus method", 5, http::verb::get, "", {}, 405, {}, "5"},
    };
    // One page and one window serve all rows. That works because each row's upload is gone before
    // the next is created: a window takes one unfinished upload at a time.
    TusPage page(port());
    page.openWindow();
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.what);
        const std::string url = page.create(bytes.size());
        if (rule.before > 0) {
            // An ASSERT here ends the whole table, while the EXPECTs below let the remaining rows
            // run.
            ASSERT_EQ(page.patch(url, 0, bytes.substr(0, rule.before)).status, 204u);
        }
        Response r = page.tus(rule.method, url, rule.body, rule.headers);
        EXPECT_EQ(r.status, rule.status) << r.body;
        // Expected on refusals too, including the 412 and 405 rows.
        EXPECT_EQ(r.header("Tus-Resumable"), "1.0.0");
        for (const auto& [name, value] : rule.expect) {
            if (value == "*") EXPECT_FALSE(r.header(name).empty()) << name;
            else EXPECT_EQ(r.header(name), value) << name;
        }
        // Sent with the usual headers whatever the row changed, so it shows the upload's state and
        // not the row's fault again.
        Response head = page.tus(http::verb::head, url);
        if (rule.offsetAfter.empty()) {
            EXPECT_EQ(head.status, 404u);
        } else {
            EXPECT_EQ(head.header("Upload-Offset"), rule.offsetAfter);
            // Frees the window for the next row's create().
            page.tus(http::verb::delete_, url);
        }
        EXPECT_EQ(page.tus(http::verb::head, url).status, 404u) << "a deleted upload stays gone";
    }
    // Checked without waiting: a file must be gone by the time the requests after its DELETE have
    // been answered.
    EXPECT_TRUE(tempFiles().empty()) << "deleted uploads take their bytes along";
}

TEST_F(TusTest, OptionsCreationAndCompletion) {
    TusPage page(port());
    // Goes without a version and before the window is opened; neither is needed to ask what the
    // server can do.
    Response options = page.tus(http::verb::options, "/~ui/tus", {}, {{"Tus-Resumable", ""}});
    EXPECT_EQ(options.status, 204u);
    EXPECT_EQ(options.header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(options.header("Tus-Version"), "1.0.0");
    // Compared as a whole string, so the order of the names counts as well.
    EXPECT_EQ(options.header("Tus-Extension"), "creation,creation-with-upload,termination,checksum,expiration");
    EXPECT_EQ(options.header("Tus-Checksum-Algorithm"), "sha1,sha256");
    EXPECT_FALSE(options.header("Tus-Max-Size").empty());

    page.openWindow();
    // Creation with its first bytes, a name with folders and a control character cleaned as the
    // single-request upload's is.
    Response created = page.tus(http::verb::post, "/~ui/tus", "hello ",
                                {{"Upload-Length", "11"}, {"Upload-Metadata", page.metadata("..\\up/报\x01告.txt")}});
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string url = created.header("Location");
    EXPECT_EQ(url.rfind("/~ui/tus/", 0), 0u);
    EXPECT_GE(url.size(), std::string("/~ui/tus/").size() + 32) << "an id nobody guesses";
    // "hello " is 6 of the 11 bytes, so the upload stays unfinished and the two attempts below
    // must be refused; "world" later brings it to 11.
    EXPECT_EQ(created.header("Upload-Offset"), "6");
    EXPECT_FALSE(created.header("Upload-Expires").empty());
    // The window takes one unfinished upload at a time, over either way of uploading.
    Response second = page.tus(http::verb::post, "/~ui/tus", {}, {{"Upload-Length", "3"}, {"Upload-Metadata", page.metadata("b")}});
    EXPECT_EQ(second.status, 409u);
    Client other(port());  // a refused upload closes its connection
    Response single = other.request(http::verb::post, "/~ui/upload", "abc",
                                          {{"X-UI-Session", page.session}, {"X-UI-Control", std::to_string(page.control)},
                                           {"X-UI-File-Name", "b"}});
    EXPECT_EQ(single.status, 409u);

    Response last = page.patch(url, 6, "world");
    ASSERT_EQ(last.status, 204u);
    const std::string token = last.header("X-UI-Upload-Token");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(page.tus(http::verb::head, url).header("X-UI-Upload-Token"), token) << "a lost last answer can be asked again";
    // The folders and the \x01 are gone from the name, and 11 is the size of both parts together.
    // The token is read back by the HEAD above before it is used here.
    EXPECT_EQ(page.uploaded(token), "got 报告.txt 11");
}

TEST_F(TusTest, OnlyTheOwnersOpenWindowTakesAnUpload) {
    TusPage owner(port());
    TusPage sameBrowser(port(), owner.cookie);  // another session of the owner's browser
    TusPage stranger(port());
    // Without equal cookies the row with the other session's window would be refused for its
    // cookie and prove nothing about the closed window.
    ASSERT_EQ(sameBrowser.cookie, owner.cookie);
    owner.openWindow();
    // Right in everything for the owner, so the rows that use it can be refused for their cookie
    // alone.
    const Headers ownWindow{{"Upload-Length", "3"}, {"Upload-Metadata", owner.metadata("a")}};
    struct Case {
        const char* what;
        std::string cookie;
        Headers headers;
        unsigned status;
    } cases[] = {
        {"no browser cookie", "ui_browser=", ownWindow, 403},
        {"another browser's cookie", stranger.cookie, ownWindow, 403},
        {"another session's window, which is closed", owner.cookie,
         {{"Upload-Length", "3"}, {"Upload-Metadata", sameBrowser.metadata("a")}}, 404},
        {"an unknown session", owner.cookie,
         {{"Upload-Length", "3"}, {"Upload-Metadata", "session " + base64(std::string(32, 'f')) + ",control " + base64(std::to_string(owner.control))}}, 404},
        {"metadata that is not base64", owner.cookie, {{"Upload-Length", "3"}, {"Upload-Metadata", "session !!!"}}, 400},
        {"no length", owner.cookie, {{"Upload-Metadata", owner.metadata("a")}}, 400},
        {"a length past the largest", owner.cookie, {{"Upload-Length", "99999999999999999"}, {"Upload-Metadata", owner.metadata("a")}}, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Headers h = c.headers;
        // Set in the headers so that tus() does not add the owner's cookie. "ui_browser=" is not
        // empty, so it is sent: the name with no value.
        h["Cookie"] = c.cookie;
        EXPECT_EQ(owner.tus(http::verb::post, "/~ui/tus", {}, h).status, c.status);
    }
    // An upload of the owner's is nobody else's to read, write or drop.
    const std::string url = owner.create(3);
    for (auto method : {http::verb::head, http::verb::patch, http::verb::delete_}) {
        // The offset is right and "abc" is exactly the 3 bytes missing, so the cookie is the one
        // thing wrong with the PATCH. The answer is 404, the same as for an upload that does not
        // exist.
        Headers h{{"Cookie", stranger.cookie}, {"Upload-Offset", "0"}};
        EXPECT_EQ(owner.tus(method, url, method == http::verb::patch ? "abc" : "", h).status, 404u);
    }
    // The upload is still there and still empty: neither the DELETE nor the PATCH had an effect.
    EXPECT_EQ(owner.offsetOf(url), "0");
}

TEST_F(TusTest, AHeadOrAPatchEndsAHungPatchAndGoesOnFromTheOffsetItReached) {
    TusPage page(port());
    page.openWindow();
    const std::string url = page.create(100);
    // A PATCH of the rest from `offset` that sends `sent` bytes of it and hangs.
    const auto hang = [&](Client& hung, std::size_t offset, std::size_t sent) {
        page.beginPatch(hung, url, offset, 100 - offset, sent);
        waitFor([&] { return tempFiles() == std::vector<std::uintmax_t>{offset + sent}; });
    };
    const auto closed = [](Client& hung) {
        boost::system::error_code ec;
        // The write may still succeed on a connection the other side has closed, so its result is
        // ignored and the read decides: end of stream or a reset sets `ec`. The read blocks if the
        // connection is open and silent.
        boost::asio::write(hung.socket(), boost::asio::buffer(std::string(10, 'b')), ec);
        char c;
        hung.socket().read_some(boost::asio::buffer(&c, 1), ec);
        return static_cast<bool>(ec);
    };
    Client first(port());
    hang(first, 0, 40);
    ASSERT_EQ(tempFiles(), std::vector<std::uintmax_t>{40});
    // This HEAD is what ends the first PATCH; the 40 bytes that had arrived count.
    EXPECT_EQ(page.offsetOf(url), "40");
    // The hung PATCH's connection is closed, and bytes it sends later are not taken.
    EXPECT_TRUE(closed(first)) << "the server closed the hung PATCH";
    // The ten 'b' bytes sent by closed() would have made it 50.
    EXPECT_EQ(page.offsetOf(url), "40");

    // A client that goes on with a PATCH at once, without asking: the hung one ends first.
    Client second(port());
    hang(second, 40, 20);
    ASSERT_EQ(tempFiles(), std::vector<std::uintmax_t>{60});
    // The second PATCH began at 40 and delivered 20, so the next offset is 60 and 40 bytes
    // complete the 100.
    Response rest = page.patch(url, 60, std::string(40, 'c'));
    ASSERT_EQ(rest.status, 204u) << rest.body;
    EXPECT_TRUE(closed(second)) << "the server closed the hung PATCH";
    EXPECT_EQ(page.uploaded(rest.header("X-UI-Upload-Token")), "got a.bin 100");
}

TEST_F(TusTest, PatchesOneAfterAnotherEachKeepTheirTurn) {
    // A PATCH's writer is let go on another thread after its answer, so the one before may go
    // while the next one writes: it must never end that one's turn.
    TusPage page(port());
    page.openWindow();
    constexpr std::size_t kPatches = 300;
    // 4 bytes for each PATCH, 1200 in all, so the last one completes the upload.
    const std::string url = page.create(kPatches * 4);
    for (std::size_t i = 0; i < kPatches; ++i) {
        // Each goes out as soon as the one before is answered, with no pause, so that the overlap
        // can occur. The offset is i * 4: a PATCH whose bytes were lost would make the next one
        // fail, so the loop stops at the first failure.
        Response r = page.patch(url, i * 4, "abcd");
        ASSERT_EQ(r.status, 204u) << "PATCH " << i << ": " << r.body;
    }
    EXPECT_EQ(page.offsetOf(url), std::to_string(kPatches * 4));
}

TEST_F(TusTest, APatchCutMidBodyKeepsItsBytesUnlessTheyCarryAChecksum) {
    TusPage page(port());
    page.openWindow();
    const std::string url = page.create(100);
    // Announces 50 bytes and sends fewer. Since `c` is local, leaving the lambda is the cut.
    auto cutPatch = [&](std::uint64_t offset, std::size_t sent, Headers extra) {
        Client c(port());
        page.beginPatch(c, url, offset, 50, sent, extra);
    };  // the connection closes here, mid-body
    cutPatch(0, 30, {});
    // The client is gone before the server has necessarily taken in the bytes, so the offset is
    // asked for repeatedly.
    waitFor([&] { return page.offsetOf(url) == "30"; });
    EXPECT_EQ(page.offsetOf(url), "30");
    // The checksum is right for the full 50 bytes, so what is wrong is only that 30 of them are
    // missing.
    cutPatch(30, 20, {{"Upload-Checksum", "sha1 " + digest(EVP_sha1(), std::string(50, 'p'))}});
    // A fixed pause, because waiting for "30" would succeed at once: the offset is 30 already. The
    // pause gives a server that wrongly keeps the bytes time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(page.offsetOf(url), "30") << "bytes that cannot be checked are not kept";
    // Bytes under a checksum wait in a file of their own until checked, so a second file may exist
    // for a moment.
    waitFor([&] { return tempFiles().size() == 1; });
    EXPECT_EQ(tempFiles(), std::vector<std::uintmax_t>{30}) << "the staged bytes went";
}

TEST_F(TusTest, APatchAnnouncingItsBodyIsAskedForItOnlyWhenItWillBeTaken) {
    TusPage page(port());
    page.openWindow();
    const std::string url = page.create(6);
    struct Case {
        const char* what;
        std::uint64_t offset;
        bool continued;
        unsigned status;
    };
    // The refused case comes first and leaves the upload at offset 0, where the second case needs
    // it.
    const Case cases[] = {
        {"at another offset: refused before the body", 3, false, 409},
        {"at the offset: asked for, then taken", 0, true, 204},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c(port());
        // Written out by hand so that the header goes alone, without the 6 bytes it announces.
        const std::string head = "PATCH " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                 "Tus-Resumable: 1.0.0\r\nCookie: " + page.cookie + "\r\nUpload-Offset: " +
                                 std::to_string(k.offset) + "\r\nContent-Type: application/offset+octet-stream\r\n"
                                 "Content-Length: 6\r\n\r\n";
        const std::string first = c.firstReplyTo(head);
        ASSERT_FALSE(first.empty()) << "the server answers before the body is sent";
        // Both sides are bools: the reply must start with 100 Continue exactly when the case says
        // so.
        EXPECT_EQ(first.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0, k.continued) << first;
        if (!k.continued) {
            // A refusal is the final answer, with no 100 before it, and the body is not sent.
            EXPECT_EQ(first.rfind("HTTP/1.1 " + std::to_string(k.status), 0), 0u) << first;
            continue;
        }
        boost::asio::write(c.socket(), boost::asio::buffer(std::string("abcdef")));
        // Reads the final answer, which follows the 100.
        Response r = c.read();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Upload-Offset"), "6");
    }
}

TEST_F(TusTest, AnUnfinishedUploadGoesWithItsWindowItsSessionOrItsTime) {
    TusPage page(port());
    page.openWindow();
    std::string url = page.create(10);
    ASSERT_EQ(page.patch(url, 0, "01234").status, 204u);
    page.event({{"type", "uploadcancel"}, {"id", page.control}});
    // Checked at once: when the cancel event is answered the upload must be unknown already. Its
    // file may take a little longer, so that is waited for.
    EXPECT_EQ(page.tus(http::verb::head, url).status, 404u) << "its window closed";
    waitFor([&] { return tempFiles().empty(); });
    EXPECT_TRUE(tempFiles().empty());

    // The session outlives its window, so the same page can open it again.
    page.openWindow();
    url = page.create(10);
    ASSERT_EQ(page.patch(url, 0, "01234").status, 204u);
    page.event({{"type", "click"}, {"id", page.ids.at("btnEnd")}});
    // Unlike the cancel above, the end of the session is polled for: the upload need not be gone
    // when the click is answered.
    waitFor([&] { return page.tus(http::verb::head, url).status == 404; });
    EXPECT_EQ(page.tus(http::verb::head, url).status, 404u) << "its session ended";
    EXPECT_TRUE(tempFiles().empty());

    start({"--upload-expiry", "1"});
    // The restart ended the server that `page` spoke to, so a new page is needed.
    TusPage late(port());
    late.openWindow();
    url = late.create(10);
    Response first = late.patch(url, 0, "01");
    ASSERT_EQ(first.status, 204u);
    EXPECT_FALSE(first.header("Upload-Expires").empty());
    // Watches the folder and not the upload, so no request reaches the upload while its time runs
    // out.
    waitFor([&] { return tempFiles().empty(); });
    EXPECT_EQ(late.tus(http::verb::head, url).status, 404u) << "nothing came for its expiry time";
    EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
