// Stored files and their rows on the real server when the database's disk is full: a delete
// that cannot commit keeps both its row and its file.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>

#include "http/server_process.hpp"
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
        const int control = id("frmMain", "upFile");
        Response r = client_.request(http::verb::post, "/~ui/upload", bytes,
                                     {{"X-UI-Session", session_},
                                      {"X-UI-Control", std::to_string(control)},
                                      {"X-UI-File-Name", encodedName}});
        if (r.status != 200) throw std::runtime_error("upload refused: " + r.body);
        event({{"type", "uploaded"}, {"id", control}, {"token", Json::parse(r.body)["token"]}});
    }
    Response fetch(const std::string& path) { return client_.get(path, {{"Cookie", browserKey_}}); }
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
