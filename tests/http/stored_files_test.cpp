// Stored files and their rows on the real server: when the database's disk is full a delete
// that cannot commit keeps both its row and its file; uploads into a bucket stream in parts and
// leave nothing when they are cut off or declined.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "http/server_process.hpp"
#include "store/object_store.hpp"
#include "store/engines.hpp"
#include "store/password.hpp"
#include "store/tables.hpp"

using namespace http_test;

namespace {

struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A tmpfs of a few pages mounted for the test's life; skipped where mounting is not allowed.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Writes a filler file until the disk is full.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) out.flush();
    }
    void free() { std::filesystem::remove(at_ / "filler"); }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// The disk's page in one browser, driven by its events over HTTP.
class Page {
public:
    explicit Page(unsigned short port) : client_(port) {
        Response r = client_.get("/");
        const std::string cookie = r.header("Set-Cookie");
        browserKey_ = cookie.substr(0, cookie.find(';'));
        Json b = boot(r.body);
        session_ = b["session"];
        learn(b["answer"]);
    }
    Json event(Json e, Json values = Json::array()) {
        Json req{{"session", session_}, {"seq", ++seq_}, {"values", std::move(values)}, {"event", std::move(e)}};
        Response r = client_.request(http::verb::post, "/~ui/event", req.dump());
        if (r.status != 200) throw std::runtime_error("event failed: " + r.body);
        Json answer = Json::parse(r.body);
        learn(answer);
        return answer;
    }
    Json click(const std::string& form, const std::string& name) { return event({{"type", "click"}, {"id", id(form, name)}}); }
    Json answerLast(const std::string& answer) { return event({{"type", "confirm"}, {"box", box_}, {"answer", answer}}); }
    int id(const std::string& form, const std::string& name) const { return ids_.at(form + "." + name); }
    void signIn(const std::string& user, const std::string& password) {
        click("frmMain", "lbLogin");
        event({{"type", "click"}, {"id", id("frmLogin", "lbLogin")}},
              Json::array({{{"id", id("frmLogin", "edUser")}, {"text", user}},
                           {{"id", id("frmLogin", "edPSW")}, {"text", password}}}));
    }
    // Sends the bytes through the page's upload window under the client name (percent-encoded).
    void upload(const std::string& encodedName, const std::string& bytes) {
        click("frmMain", "btnUpload");
        Response r = client_.request(http::verb::post, "/~ui/upload", bytes, uploadHeaders(encodedName));
        if (r.status != 200) throw std::runtime_error("upload refused: " + r.body);
        event({{"type", "uploaded"}, {"id", id("frmMain", "upFile")}, {"token", Json::parse(r.body)["token"]}});
    }
    // The same as a resumable upload, in PATCHes of `chunk` bytes; between them `between` looks
    // at what the store holds.
    template <class Between>
    void resumableUpload(const std::string& name, const std::string& bytes, std::size_t chunk, Between between) {
        click("frmMain", "btnUpload");
        const std::string metadata = "session " + base64(session_) + ",control " +
                                     base64(std::to_string(id("frmMain", "upFile"))) + ",filename " + base64(name);
        Response created = tus(http::verb::post, "/~ui/tus", {},
                               {{"Upload-Length", std::to_string(bytes.size())}, {"Upload-Metadata", metadata}});
        if (created.status != 201) throw std::runtime_error("tus creation refused: " + created.body);
        std::string token;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            Response r = tus(http::verb::patch, created.header("Location"), bytes.substr(at, chunk),
                             {{"Upload-Offset", std::to_string(at)}, {"Content-Type", "application/offset+octet-stream"}});
            if (r.status != 204) throw std::runtime_error("PATCH refused: " + r.body);
            token = r.header("X-UI-Upload-Token");
            if (token.empty()) between();
        }
        event({{"type", "uploaded"}, {"id", id("frmMain", "upFile")}, {"token", token}});
    }
    std::map<std::string, std::string> uploadHeaders(const std::string& encodedName) const {
        return {{"X-UI-Session", session_},
                {"X-UI-Control", std::to_string(id("frmMain", "upFile"))},
                {"X-UI-File-Name", encodedName}};
    }
    Response fetch(const std::string& path) { return client_.get(path, {{"Cookie", browserKey_}}); }
    Response tus(http::verb method, const std::string& target, const std::string& body,
               std::map<std::string, std::string> headers) {
        headers.emplace("Tus-Resumable", "1.0.0");
        headers.emplace("Cookie", browserKey_);
        return client_.request(method, target, body, headers);
    }
    const std::vector<std::string>& alerts() const { return alerts_; }
    const std::string& hint() const { return hint_; }

private:
    void learn(const Json& answer) {
        for (const auto& op : answer.value("changes", Json::array())) {
            if (op["op"] == "form")
                for (const auto& c : op["controls"]) ids_[op["name"].get<std::string>() + "." + c["name"].get<std::string>()] = c["id"];
            if (op["op"] == "confirm") box_ = op["box"];
            if (op["op"] == "alert") alerts_.push_back(op["text"]);
            if (op["op"] == "set" && ids_.count("frmMain.lbTopHint") && op["id"] == ids_["frmMain.lbTopHint"] &&
                op["props"].contains("text"))
                hint_ = op["props"]["text"];
        }
    }
    Client client_;
    std::string browserKey_, session_;
    long seq_ = 0;
    int box_ = 0;
    std::map<std::string, int> ids_;
    std::vector<std::string> alerts_;
    std::string hint_;
};

TEST(StoredFiles, ADeleteThatCannotCommitOnAFullDatabaseDiskKeepsRowAndFile) {
    const RemovedAtEnd folder{freshFolder("netdisk-full")};
    const auto& root = folder.path;
    SmallDisk disk(root / "dbdisk");  // unmounted before the folder goes
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    const std::string db = (root / "dbdisk" / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    const std::string resName = "20190718104525123.txt";
    {
        store::Database rows(db);
        store::insertUser(rows, "alice", store::hashPassword("secret"));
        store::FileRow row;
        row.titleName = "a.txt";
        row.resName = resName;
        row.size = "6";
        row.date = "2019-07-18 10:45:25";
        row.type = "doc";
        row.owner = "alice";
        store::insertFile(rows, row);
    }
    const auto stored = root / "files" / "doc" / resName;
    std::filesystem::create_directories(stored.parent_path());
    std::ofstream(stored) << "stored";
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", db});
    Page page(server.port());
    page.signIn("alice", "secret");
    ASSERT_EQ(page.fetch("/files/doc/" + resName).status, 200u) << "signed in as the owner";

    page.click("frmMain", "btnDel");
    disk.fill();
    page.answerLast("yes");
    ASSERT_EQ(page.alerts().size(), 1u) << "the database's failure is told";
    EXPECT_NE(page.hint(), "操作成功！");
    EXPECT_TRUE(std::filesystem::exists(stored)) << "the file goes only after the row's delete committed";

    disk.free();
    EXPECT_EQ(page.fetch("/files/doc/" + resName).status, 200u) << "the row kept is served with its file";
    page.click("frmMain", "btnDel");
    page.answerLast("yes");
    EXPECT_EQ(page.hint(), "操作成功！");
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(page.fetch("/files/doc/" + resName).status, 404u);
    EXPECT_EQ(server.stop(), 0);
}

// Bytes that differ from one position to the next over many MiB, and from one seed to another.
std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed * 37) & 0xFF);
    return s;
}

// What the files folder holds, each file's bytes by its size.
std::map<std::uintmax_t, std::string> storedBySize(const std::filesystem::path& files) {
    std::map<std::uintmax_t, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(files)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[e.file_size()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

TEST(StoredFiles, UploadsOneAfterAnotherOnOneConnectionEachStoreTheirOwnBytes) {
    // A connection keeps its piece buffers from one body to the next: no byte of one upload may
    // reach another, whatever the sizes of the bodies and where they end in a piece.
    const RemovedAtEnd folder{freshFolder("netdisk-sequence")};
    const std::string db = (folder.path / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    {
        store::Database rows(db);
        store::insertUser(rows, "alice", store::hashPassword("secret"));
    }
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", folder.path.string(), "--database", db});
    Page page(server.port());
    page.signIn("alice", "secret");
    const std::vector<std::string> sent{pattern((std::size_t{2} << 20) + 5, 1), pattern((std::size_t{7} << 20) + 333, 2),
                                        pattern(100, 3), pattern((std::size_t{1} << 20) - 1, 4)};
    page.upload("one.bin", sent[0]);
    page.resumableUpload("two.bin", sent[1], (std::size_t{3} << 20) + 1, [] {});
    page.resumableUpload("three.bin", sent[2], 17, [] {});
    page.upload("four.bin", sent[3]);
    const auto stored = storedBySize(folder.path / "files");
    ASSERT_EQ(stored.size(), sent.size());
    for (const auto& bytes : sent) EXPECT_TRUE(stored.count(bytes.size()) && stored.at(bytes.size()) == bytes) << bytes.size() << " bytes";
    EXPECT_EQ(server.stop(), 0);
}

// Everything in the bucket besides stored files: unfinished multipart uploads and claims.
std::vector<std::string> leftovers(store::S3Client& bucket) {
    std::vector<std::string> out;
    for (const auto& u : bucket.listMultipart("")) out.push_back("upload of " + u.key);
    for (const auto& e : bucket.list(".claims/")) out.push_back(e.key);
    return out;
}

std::vector<std::string> objects(store::S3Client& bucket) {
    std::vector<std::string> out;
    for (const auto& e : bucket.list("")) out.push_back(e.key);
    return out;
}

TEST(StoredFiles, UploadsStreamIntoTheBucketAndWhatIsNotKeptLeavesNothing) {
    const auto uri = store_test::testS3();
    if (!uri) GTEST_SKIP() << "NETDISK_TEST_S3 is not set";
    const RemovedAtEnd folder{freshFolder("netdisk-bucket")};
    const store_test::ScratchBucket scratch(*uri);
    store::S3Client bucket(scratch.address());
    const std::string db = (folder.path / "db.mdb").string();
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db}), 0);
    {
        store::Database rows(db);
        store::insertUser(rows, "alice", store::hashPassword("secret"));
    }
    ServerProcess server(NETDISK_SERVER_BIN,
                         {"--port", "0", "--root", folder.path.string(), "--database", db, "--files", scratch.uri()});
    Page page(server.port());
    page.signIn("alice", "secret");

    // Twelve parts' worth of 8 MiB and a short one: the server holds a few MiB of it, never the file.
    const std::string bytes = pattern((std::size_t{12} << 23) + 4321);
    const long before = server.peakKiB();
    page.upload("big.bin", bytes);
    const long grown = server.peakKiB() - before;
    EXPECT_LT(grown, 40 * 1024) << "peak memory grew by " << grown << " KiB for a " << (bytes.size() >> 20) << " MiB upload";
    EXPECT_EQ(page.hint(), "文件: big.bin 已成功上传\n文件大小：" + std::to_string(bytes.size()) + "字节");
    const auto stored = objects(bucket);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].rfind("other/", 0), 0u) << stored[0];
    EXPECT_TRUE(page.fetch("/" + std::string("files/") + stored[0]).body == bytes);
    EXPECT_EQ(leftovers(bucket), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(folder.path / "files" / "other")) << "nothing goes through the server's disk";

    // The same name and size again, declined: it went up, and goes again.
    page.upload("big.bin", bytes);
    page.answerLast("no");
    EXPECT_EQ(objects(bucket), stored);
    EXPECT_EQ(leftovers(bucket), std::vector<std::string>{});

    // Cut off after three parts' worth: the PUT under way is cut off too once the server notices,
    // and its claim on the name goes.
    page.click("frmMain", "btnUpload");
    {
        Client gone(server.port());
        http::request<http::empty_body> req(http::verb::post, "/~ui/upload", 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [k, v] : page.uploadHeaders("cut.bin")) req.set(k, v);
        req.content_length(bytes.size());
        http::request_serializer<http::empty_body> sr(req);
        http::write_header(gone.socket(), sr);
        boost::asio::write(gone.socket(), boost::asio::buffer(bytes.data(), std::size_t{3} << 23));
        for (int i = 0; i < 600 && leftovers(bucket).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(leftovers(bucket).empty()) << "the bytes go up as they arrive";
    }
    for (int i = 0; i < 600 && !leftovers(bucket).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(leftovers(bucket), std::vector<std::string>{});
    EXPECT_EQ(objects(bucket), stored);

    // A resumable upload is one multipart upload that grows by its PATCHes, whole at the last.
    const std::string resumable = pattern((std::size_t{3} << 23) + 99);
    std::size_t pending = 0;
    page.resumableUpload("grown.bin", resumable, std::size_t{8} << 20, [&] {
        pending = std::max(pending, bucket.listMultipart("").size());
        EXPECT_LE(bucket.listMultipart("").size(), 1u) << "one multipart upload, however many PATCHes";
    });
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(page.hint(), "文件: grown.bin 已成功上传\n文件大小：" + std::to_string(resumable.size()) + "字节");
    const auto now = objects(bucket);
    ASSERT_EQ(now.size(), 2u);
    const std::string grownKey = now[0] == stored[0] ? now[1] : now[0];
    EXPECT_TRUE(page.fetch("/files/" + grownKey).body == resumable);
    EXPECT_EQ(leftovers(bucket), std::vector<std::string>{});
    EXPECT_EQ(server.stop(), 0);
}

class UploadNames : public ::testing::TestWithParam<store_test::Engine> {};

TEST_P(UploadNames, NamesOfInvalidUtf8OrWithALongExtensionAreStoredOnEitherEngine) {
    const RemovedAtEnd folder{freshFolder("netdisk-names")};
    std::string server;
    if (GetParam() == store_test::Engine::Postgres) {
        const auto uri = store_test::testPostgres();
        if (!uri) GTEST_SKIP() << "NETDISK_TEST_PG is not set";
        server = *uri;
    }
    const store_test::ScratchDatabase scratch(GetParam(), folder.path, server);
    {
        store::Database rows(scratch.address());
        store::insertUser(rows, "alice", store::hashPassword("secret"));
    }
    ServerProcess disk(NETDISK_SERVER_BIN, {"--port", "0", "--root", folder.path.string(), "--database", scratch.address()});
    Page page(disk.port());
    page.signIn("alice", "secret");
    const std::string longName = "long." + std::string(240, 'a');
    struct Case {
        std::string encoded, title;
    };
    const Case cases[] = {
        {"%FF%FEbad.txt", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad.txt"},
        {longName, longName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        page.upload(c.encoded, "four");
        EXPECT_TRUE(page.alerts().empty()) << page.alerts().front();
        EXPECT_EQ(page.hint(), "文件: " + c.title + " 已成功上传\n文件大小：4字节");
    }
    store::Database rows(scratch.address());
    const auto stored = store::findDuplicates(rows, longName, "4", "alice");
    ASSERT_EQ(stored.size(), 1u) << "the title keeps the whole name";
    EXPECT_EQ(stored[0].resName.size(), 255u) << "the stored name is cut to the longest a file system takes";
    EXPECT_TRUE(std::filesystem::exists(folder.path / "files" / "other" / stored[0].resName));
    EXPECT_EQ(disk.stop(), 0);
}

NETDISK_BOTH_ENGINES(UploadNames);

}  // namespace
