// Uploads and session concurrency over HTTP, against the demo application of the layer's tests.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "http/server_process.hpp"
#include "store/tables.hpp"

using namespace http_test;

namespace {

// A browser session of the demo page, driven by hand over HTTP.
struct DemoSession {
    explicit DemoSession(unsigned short port) : client(port) {
        Json b = boot(client.get("/").body);
        id = b["session"];
        for (const auto& c : b["answer"]["changes"][0]["controls"]) ids[c["name"]] = c["id"];
    }
    Json event(Json e) {
        Json req{{"session", id}, {"seq", ++seq}, {"event", std::move(e)}};
        Response r = client.request(http::verb::post, "/~ui/event", req.dump());
        if (r.status != 200) throw std::runtime_error("event failed: " + r.body);
        return Json::parse(r.body);
    }
    Json click(const std::string& name) { return event({{"type", "click"}, {"id", ids.at(name)}}); }
    std::map<std::string, std::string> uploadHeaders(const std::string& name) const {
        return {{"X-UI-Session", id}, {"X-UI-Control", std::to_string(ids.at("upFile"))}, {"X-UI-File-Name", name}};
    }
    // The text the last answer set on a label.
    static std::string textOf(const Json& answer, int id) {
        for (const auto& op : answer["changes"])
            if (op["op"] == "set" && op["id"] == id && op["props"].contains("text")) return op["props"]["text"];
        return {};
    }
    Client client;
    std::string id;
    long seq = 0;
    std::map<std::string, int> ids;
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = freshFolder("ui-upload");
        server_ = std::make_unique<ServerProcess>(UI_DEMO_SERVER_BIN,
                                                  std::vector<std::string>{"--port", "0", "--root", root_.string()});
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(root_);
    }
    std::size_t tempFiles() const {
        std::size_t n = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(root_ / "temp"))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    std::filesystem::path root_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(UploadTest, ALargeUploadStreamsToDiskWithFlatMemory) {
    DemoSession s(server_->port());
    s.click("btnUpload");
    const std::size_t size = 300u << 20;
    const long before = server_->residentKiB();
    // Send the body in pieces so that the client does not hold 300 MB either.
    http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : s.uploadHeaders("%E5%A4%A7%E6%96%87%E4%BB%B6.bin")) req.set(k, v);
    req.content_length(size);
    http::request_serializer<http::empty_body> sr(req);
    http::write_header(s.client.socket(), sr);
    std::string piece(1 << 20, 'z');
    for (std::size_t sent = 0; sent < size; sent += piece.size())
        boost::asio::write(s.client.socket(), boost::asio::buffer(piece));
    Response r = s.client.read();
    ASSERT_EQ(r.status, 200u) << r.body;
    const long grown = server_->peakKiB() - before;
    EXPECT_LT(grown, 32 * 1024) << "peak memory grew by " << grown << " KiB for a 300 MiB upload";

    Json answer = s.event({{"type", "uploaded"}, {"id", s.ids["upFile"]}, {"token", Json::parse(r.body)["token"]}});
    EXPECT_EQ(DemoSession::textOf(answer, s.ids["lbOut"]), "got 大文件.bin " + std::to_string(size));
}

TEST_F(UploadTest, RefusedOrBrokenUploadsLeaveNoFileBehind) {
    DemoSession s(server_->port());
    // No window open.
    Response refused = s.client.request(http::verb::post, "/~ui/upload", "abc", s.uploadHeaders("a.txt"));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_FALSE(Json::parse(refused.body)["error"].get<std::string>().empty());
    // Unknown session.
    Client other(server_->port());
    auto headers = s.uploadHeaders("a.txt");
    headers["X-UI-Session"] = "ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(other.request(http::verb::post, "/~ui/upload", "abc", headers).status, 404u);
    // More than the disk can hold is refused before the body is read.
    DemoSession big(server_->port());
    big.click("btnUpload");
    http::request<http::empty_body> huge(http::verb::post, "/~ui/upload", 11);
    huge.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : big.uploadHeaders("huge.bin")) huge.set(k, v);
    huge.content_length(std::uint64_t(1) << 60);
    http::request_serializer<http::empty_body> hs(huge);
    http::write_header(big.client.socket(), hs);
    Response full = big.client.read();
    EXPECT_EQ(full.status, 507u);
    EXPECT_EQ(Json::parse(full.body)["error"], "磁盘空间不足");
    // The client goes away halfway (a refusal closes its connection, so this is a new session).
    DemoSession late(server_->port());
    late.click("btnUpload");
    {
        Client gone(server_->port());
        http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [k, v] : late.uploadHeaders("half.bin")) req.set(k, v);
        req.content_length(10 << 20);
        http::request_serializer<http::empty_body> sr(req);
        http::write_header(gone.socket(), sr);
        boost::asio::write(gone.socket(), boost::asio::buffer(std::string(1 << 20, 'h')));
    }
    // The server notices the closed connection; an event round trip later it has cleaned up.
    for (int i = 0; i < 200 && tempFiles() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(UploadTest, UploadsNobodyRedeemedGoWhenTheWindowCloses) {
    DemoSession s(server_->port());
    for (int round = 0; round < 2; ++round) {
        s.click("btnUpload");
        for (const char* name : {"a.txt", "b.txt"}) {
            Response r = s.client.request(http::verb::post, "/~ui/upload", "bytes", s.uploadHeaders(name));
            ASSERT_EQ(r.status, 200u) << r.body;
        }
        EXPECT_EQ(tempFiles(), 2u);
        if (round == 0) {
            s.event({{"type", "uploadcancel"}, {"id", s.ids["upFile"]}});
        } else {
            // One is redeemed; the window closes with it and takes the other along.
            Response r = s.client.request(http::verb::post, "/~ui/upload", "third", s.uploadHeaders("c.txt"));
            ASSERT_EQ(r.status, 200u);
            s.event({{"type", "uploaded"}, {"id", s.ids["upFile"]}, {"token", Json::parse(r.body)["token"]}});
        }
        EXPECT_EQ(tempFiles(), round == 0 ? 0u : 1u) << "round " << round;  // the demo keeps what it took
    }
}

// Starts an upload of `length` bytes on the session's connection and sends only `sent` of them.
void startUpload(DemoSession& s, const std::string& name, std::uint64_t length, const std::string& sent) {
    http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : s.uploadHeaders(name)) req.set(k, v);
    req.content_length(length);
    http::request_serializer<http::empty_body> sr(req);
    http::write_header(s.client.socket(), sr);
    boost::asio::write(s.client.socket(), boost::asio::buffer(sent));
}

TEST_F(UploadTest, AWindowTakesOneUploadAtATime) {
    DemoSession s(server_->port());
    s.click("btnUpload");
    startUpload(s, "first.txt", 20, "0123456789");
    for (int i = 0; i < 500 && tempFiles() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tempFiles(), 1u) << "the first upload has begun";
    Client second(server_->port());
    Response busy = second.request(http::verb::post, "/~ui/upload", "abc", s.uploadHeaders("second.txt"));
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(Json::parse(busy.body)["error"], "另一个文件正在上传");
    boost::asio::write(s.client.socket(), boost::asio::buffer(std::string("abcdefghij")));
    Response first = s.client.read();
    ASSERT_EQ(first.status, 200u) << first.body;
    Json answer = s.event({{"type", "uploaded"}, {"id", s.ids["upFile"]}, {"token", Json::parse(first.body)["token"]}});
    EXPECT_EQ(DemoSession::textOf(answer, s.ids["lbOut"]), "got first.txt 20");
}

TEST_F(UploadTest, StalledUploadsHoldNoLargeBuffers) {
    constexpr int kUploads = 150;
    std::vector<std::unique_ptr<DemoSession>> sessions;
    for (int i = 0; i < kUploads; ++i) {
        sessions.push_back(std::make_unique<DemoSession>(server_->port()));
        sessions.back()->click("btnUpload");
    }
    const long before = server_->residentKiB();
    for (auto& s : sessions) startUpload(*s, "stalled.bin", 100u << 20, "x");
    for (int i = 0; i < 1000 && tempFiles() < kUploads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tempFiles(), std::size_t(kUploads));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long grown = server_->residentKiB() - before;
    EXPECT_LT(grown, 40 * 1024) << kUploads << " stalled uploads grew the server by " << grown << " KiB";
}

TEST_F(UploadTest, AFileNameTooLongForAHeaderGetsAReason) {
    DemoSession s(server_->port());
    s.click("btnUpload");
    std::string name;
    for (int i = 0; i < 2000; ++i) name += "%E6%96%87";  // 2000 × 文, percent-encoded as the client sends it
    Response r = s.client.request(http::verb::post, "/~ui/upload", "abc", s.uploadHeaders(name));
    EXPECT_EQ(r.status, 431u);
    EXPECT_EQ(Json::parse(r.body)["error"], "文件名过长");
    DemoSession after(server_->port());
    after.click("btnUpload");
    EXPECT_EQ(after.client.request(http::verb::post, "/~ui/upload", "abc", after.uploadHeaders("short.txt")).status, 200u);
}

TEST_F(UploadTest, ASlowSessionDoesNotStallTheOthers) {
    DemoSession slow(server_->port());
    DemoSession quick(server_->port());
    // The slow handler waits until another session opens the gate; were sessions run one at a
    // time, it would wait its full ten seconds and report "timed out".
    auto pending = std::async(std::launch::async, [&] { return slow.click("btnSlow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DemoSession::textOf(quick.click("btnRelease"), quick.ids["lbOut"]), "opened");
    EXPECT_EQ(DemoSession::textOf(pending.get(), slow.ids["lbOut"]), "released");
}

// A file of the test's making, last written that long ago.
void writeAged(const std::filesystem::path& p, std::chrono::hours age) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "bytes of " << p.filename().string();
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

TEST(ServerStart, StraysAndTemporaryFilesOfAStoreCutShortAreSweptAtStartAndThenPeriodically) {
    const auto root = freshFolder("netdisk-sweep");
    const auto doc = root / "files" / "doc";
    const std::string db = (root / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    store::FileRow row;
    row.titleName = "named.txt";
    row.resName = "20190718104525123.txt";
    row.type = "doc";
    row.owner = "alice";
    {
        store::Database rows(db);
        store::insertFile(rows, row);
    }
    struct File {
        std::string name;
        std::chrono::hours age;
        bool swept;
    };
    const File files[] = {
        {".tmp-k9v2a0b1c3d4", std::chrono::hours(0), true},   // no write goes on before the server starts
        {"20190718104525123.txt", std::chrono::hours(5), false},  // its row names it
        {"20190718104525124.txt", std::chrono::hours(5), true},   // a stray past the grace
        {"20190718104525125.txt", std::chrono::hours(0), false},  // may be an upload between file and row
    };
    for (const File& f : files) writeAged(doc / f.name, f.age);
    ServerProcess server(NETDISK_SERVER_BIN,
                         {"--port", "0", "--root", root.string(), "--database", db, "--sweep-every", "1"});
    for (const File& f : files) EXPECT_EQ(std::filesystem::exists(doc / f.name), !f.swept) << f.name;
    // A stray that turns up later goes with a later round.
    writeAged(doc / "20190718104525126.txt", std::chrono::hours(2));
    for (int i = 0; i < 300 && std::filesystem::exists(doc / "20190718104525126.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(doc / "20190718104525126.txt"));
    EXPECT_TRUE(std::filesystem::exists(doc / "20190718104525123.txt"));
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(root);
}

TEST(ServerStart, AFilesFolderSharedWithOtherServersKeepsTheirStoresInProgress) {
    const auto root = freshFolder("netdisk-shared");
    const auto shared = root / "shared";
    writeAged(shared / "doc" / ".tmp-k9v2a0b1c3d4", std::chrono::hours(0));  // another server is writing it
    writeAged(shared / "doc" / ".tmp-a0b1c3d4k9v2", std::chrono::hours(25));  // a killed server's
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (root / "db.mdb").string()}), 0);
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--files", shared.string(),
                                              "--database", (root / "db.mdb").string()});
    EXPECT_TRUE(std::filesystem::exists(shared / "doc" / ".tmp-k9v2a0b1c3d4"));
    EXPECT_FALSE(std::filesystem::exists(shared / "doc" / ".tmp-a0b1c3d4k9v2"));
    EXPECT_FALSE(std::filesystem::exists(root / "files")) << "the stored files are the shared folder's";
    server.stop();
    std::filesystem::remove_all(root);
}

}  // namespace
