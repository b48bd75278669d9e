// The real server binary on a free port, spoken to over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "http/server_process.hpp"
#include "ui/compression.hpp"
#include "store/engines.hpp"
#include "store/object_store.hpp"
#include "store/s3_client.hpp"
#include "store/tables.hpp"

using namespace http_test;

namespace {

// Rows of alice's documents stored under their own names, shared or not.
void insertDocs(store::Database& db, std::initializer_list<std::pair<const char*, bool>> docs) {
    // The type "doc" names the folder too: a row for a.txt answers /files/doc/a.txt, so the suite
    // has to store the bytes under that same type and name.
    for (auto [name, shared] : docs) {
        store::FileRow row;
        row.titleName = row.resName = name;
        row.type = "doc";
        row.owner = "alice";
        row.isShare = shared;
        store::insertFile(db, row);
    }
}

// A shared row whose stored file has a title of its own.
void insertTitled(store::Database& db, const char* type, const char* resName, const char* title) {
    // Type and resName together must match where the bytes were stored. The title takes no part in
    // the address; it is the name a download is expected to be saved under.
    store::FileRow row;
    row.titleName = title;
    row.resName = resName;
    row.type = type;
    row.owner = "alice";
    row.isShare = true;
    store::insertFile(db, row);
}

// Where the server's stored files are: the files folder, or a bucket (read from it, not sent
// from a folder). Every rule of a stored file's answer holds for both.
struct InFolder {
    // A compile-time constant, read as In::bucket by the fixture and by StoreName, so that one
    // body of tests serves both kinds of store.
    static constexpr bool bucket = false;
};
struct InBucket {
    static constexpr bool bucket = true;
};

// One server is started for a whole suite and shared by its tests, so a test must leave the stored
// files and rows as it found them. The static members exist once per In: the bucket suite has its
// own set, while ServerTest and the folder half of StoredFileTest are the same class and use one
// set, one suite after the other.
template <class In>
class ServedTest : public ::testing::Test {
protected:
    // The order matters: the folders come first, then --init-db makes the tables, then the rows go
    // in, and the server starts last, when all it will be asked for is in place.
    static void SetUpTestSuite() {
        const char* s3 = std::getenv("NETDISK_TEST_S3");
        // Without a bucket address nothing is made and all three pointers stay null. SetUp sees
        // the null server_ and skips each test, and TearDownTestSuite copes with a null root_.
        if (In::bucket && !(s3 && *s3)) return;
        root_ = std::make_unique<std::filesystem::path>(freshFolder("netdisk-http"));
        const auto& r = *root_;
        std::filesystem::create_directories(r / "files" / "doc");
        std::filesystem::create_directories(r / "files" / "other");
        std::filesystem::create_directories(r / "audiojs");
        if (In::bucket) bucket_ = std::make_unique<store_test::ScratchBucket>(s3);
        // Sends the same bytes to either store. It looks at bucket_, so the bucket has to be made
        // before the first call.
        const auto store = [&](const std::string& type, const std::string& name, const std::string& bytes) {
            if (bucket_) {
                // The key has the same shape as the path below the files folder, doc/a.txt for
                // instance, so one URL finds the file in both stores.
                store::S3Client(bucket_->address()).put(type + "/" + name, bytes);
            } else {
                // The temporary stream is closed at the end of the statement, which puts the bytes
                // on disk before the server can read them.
                std::ofstream(r / "files" / type / name, std::ios::binary) << bytes;
            }
        };
        // Ten digits, each equal to its own offset, let the range tests be read at a glance: bytes
        // 2-4 are "234".
        store("doc", "a.txt", "0123456789");
        store("doc", "page.html", "<script>alert(1)</script>");
        std::ofstream(r / "audiojs" / "audio.min.js") << "/* player */";
        std::ofstream(r / "secret.txt") << "not for the web";
        // The link lies inside the files folder but leads out of it, so a check of the path's text
        // alone would let it through.
        std::filesystem::create_symlink(r / "secret.txt", r / "files" / "link-out");
        // The database lies in the program's folder, beside the files folder.
        if (runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (r / "db.mdb").string()}) != 0)
            throw std::runtime_error("--init-db failed");
        // Stored files are served by their rows: two shared, one kept private.
        store("doc", "private.txt", "mine");
        // Opened only once --init-db has exited, since the inserts need its tables.
        store::Database db((r / "db.mdb").string());
        insertDocs(db, {{"a.txt", true}, {"page.html", true}, {"private.txt", false}});
        // Text saved as GBK (Windows Notepad's "ANSI" here) and as UTF-8, a package, a titled file.
        store("doc", "gbk.txt", "\xd6\xd0\xce\xc4\xce\xc4\xbc\xfe");
        store("doc", "utf8.txt", "中文文件");
        store("other", "app.apk", "PK");
        store("doc", "20261217095131030.zip", "zip bytes");
        insertTitled(db, "doc", "gbk.txt", "记事本.txt");
        insertTitled(db, "doc", "utf8.txt", "utf8.txt");
        insertTitled(db, "other", "app.apk", "app.apk");
        // The title has characters outside ASCII and full-width brackets, so it reaches a download
        // tool only if the header encodes it properly. The download test repeats this title and
        // must be changed with it.
        insertTitled(db, "doc", "20261217095131030.zip", "季度报告（终稿）v2.zip");
        // Port 0 lets the system choose a free port, which the tests then learn from port().
        std::vector<std::string> args{"--port", "0", "--root", r.string(), "--database", (r / "db.mdb").string()};
        // Only the stored files move to the bucket. The root is still given, because the player's
        // folder and the database stay on disk.
        if (bucket_) args.insert(args.end(), {"--files", bucket_->uri()});
        server_ = std::make_unique<ServerProcess>(NETDISK_SERVER_BIN, args);
    }
    static void TearDownTestSuite() {
        // The server goes first, as it is still using the bucket and the folder. Resetting the
        // pointers also leaves them null for the next suite that shares them.
        server_.reset();
        bucket_.reset();
        if (root_) std::filesystem::remove_all(*root_);
        root_.reset();
    }
    void SetUp() override {
        if (!server_) {
            // Called for its effect alone, before the skip, so that a missing bucket is not passed
            // over silently where one is required.
            store_test::testS3();  // fails under CI=true
            GTEST_SKIP() << "NETDISK_TEST_S3 is not set";
        }
    }
    unsigned short port() const { return server_->port(); }
    static inline std::unique_ptr<std::filesystem::path> root_;
    static inline std::unique_ptr<store_test::ScratchBucket> bucket_;
    static inline std::unique_ptr<ServerProcess> server_;
};

// What does not concern the stored files runs with the folder only.
using ServerTest = ServedTest<InFolder>;
// The typed suite needs a template to name. Its base depends on the type, so typed tests reach the
// port through this->port(), while ServerTest is a concrete class whose tests can name server_
// directly.
template <class In>
using StoredFileTest = ServedTest<In>;
using Stores = ::testing::Types<InFolder, InBucket>;
class StoreName {
public:
    // Google Test calls this for each type, which gives suite names such as StoredFileTest/Bucket
    // in place of a bare index.
    template <class In>
    static std::string GetName(int) {
        return In::bucket ? "Bucket" : "Folder";
    }
};
TYPED_TEST_SUITE(StoredFileTest, Stores, StoreName);

TEST_F(ServerTest, ThePageOpensASessionAndItsEventsAreAnswered) {
    Client c(server_->port());
    Response page = c.get("/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title>网盘</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<script defer src=\"audiojs/audio.min.js\"></script>"), std::string::npos);
    EXPECT_NE(page.body.find("页面载入中...推荐使用IE8及谷歌浏览器以提供最佳体验..."), std::string::npos);
    const std::string cookie = page.header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    Json b = boot(page.body);
    EXPECT_EQ(b["session"].get<std::string>().size(), 32u);
    EXPECT_EQ(cookie.find(b["session"].get<std::string>()), std::string::npos) << "the session id is never a cookie";
    EXPECT_EQ(b["texts"]["yes"], "是");
    EXPECT_EQ(b["texts"]["no"], "否");
    EXPECT_EQ(b["answer"]["changes"][0]["name"], "frmMain");
    // The id of the first changed control, the form itself, is taken from the page so that the
    // event below is aimed at something this session really has.
    const int pageId = b["answer"]["changes"][0]["id"];

    // The first event of a session has number 1, and the answer carries the number back. Sending
    // it twice stands for a browser that lost the reply: were the repeat run as a new event, its
    // answer could differ.
    Json event{{"session", b["session"]}, {"seq", 1}, {"event", {{"type", "activate"}, {"id", pageId}}}};
    Response answer = c.request(http::verb::post, "/~ui/event", event.dump());
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(Json::parse(answer.body)["seq"], 1);
    // The same number again is answered the same, on the same keep-alive connection.
    Response retried = c.request(http::verb::post, "/~ui/event", event.dump());
    EXPECT_EQ(retried.body, answer.body);
}

TEST_F(ServerTest, AnUnknownSessionGetsTheInvalidSessionPage) {
    Client c(server_->port());
    // The id has the 32 characters of a real one, so it is turned away for being unknown and not
    // for its length.
    Json event{{"session", "0123456789abcdef0123456789abcdef"}, {"seq", 4}, {"event", {{"type", "click"}, {"id", 3}}}};
    Response r = c.request(http::verb::post, "/~ui/event", event.dump());
    // An unknown session is answered with 200 and a whole document inside the JSON, which the
    // client can show. Only a body that is not JSON gets an error status.
    ASSERT_EQ(r.status, 200u);
    const std::string doc = Json::parse(r.body)["document"];
    EXPECT_NE(doc.find("欢迎您再次使用"), std::string::npos);
    EXPECT_NE(doc.find("<a href=\"/\">点击这里访问Tovra</a>"), std::string::npos);
    EXPECT_NE(doc.find("bgcolor=\"#dfe8f6\""), std::string::npos);
    EXPECT_EQ(c.request(http::verb::post, "/~ui/event", "not json").status, 400u);
}

TYPED_TEST(StoredFileTest, StoredFilesAreServedSandboxedAndPlayerFilesPlainly) {
    Client c(this->port());
    Response f = c.get("/files/doc/a.txt");
    ASSERT_EQ(f.status, 200u);
    EXPECT_EQ(f.body, "0123456789");
    EXPECT_EQ(f.header("Content-Length"), "10");
    EXPECT_EQ(f.header("Content-Security-Policy"), "sandbox");
    // A browser may keep its copy but must ask again before using it, and shared caches may not
    // keep it at all.
    EXPECT_EQ(f.header("Cache-Control"), "private, no-cache");
    EXPECT_EQ(f.header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(f.header("ETag"), "");
    EXPECT_NE(f.header("Last-Modified"), "");
    // The header matters most here, because this page holds a script: a bare sandbox keeps the
    // browser from running it and from treating the page as part of the site.
    EXPECT_EQ(c.get("/files/doc/page.html").header("Content-Security-Policy"), "sandbox");
    const Response offered = c.get("/files/doc/a.txt", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(offered.header("Content-Encoding"), "") << "stored files are never compressed";
    EXPECT_EQ(offered.body, "0123456789");
    Response a = c.get("/audiojs/audio.min.js");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "/* player */");
    EXPECT_EQ(a.header("Content-Security-Policy"), "");
    const Response missing = c.get("/files/doc/missing.txt");
    EXPECT_EQ(missing.status, 404u);
    const Response unshared = c.get("/files/doc/private.txt");
    EXPECT_EQ(unshared.status, 404u) << "an unshared file is refused to a browser not signed in as its owner";
    // The private file and the missing one give the same status and the same body, so the answer
    // does not reveal that the private one exists.
    EXPECT_EQ(unshared.body, missing.body);
    EXPECT_EQ(c.get("/~res/favicon.svg").status, 200u);
    EXPECT_EQ(c.get("/~ui/client.js").status, 200u);
}

TEST_F(ServerTest, TheLayersOwnFilesAnswerARepeatedFetchWithNotModified) {
    Client c(server_->port());
    for (const char* target : {"/~ui/client.js", "/~ui/client.css", "/~res/favicon.svg"}) {
        SCOPED_TRACE(target);
        const Response first = c.get(target);
        ASSERT_EQ(first.status, 200u);
        const std::string etag = first.header("ETag");
        // Two quotes and at least one character between them make three, so an empty tag fails
        // here.
        ASSERT_GE(etag.size(), 3u);
        EXPECT_EQ(etag.front(), '"');
        const Response again = c.get(target, {{"If-None-Match", etag}});
        EXPECT_EQ(again.status, 304u);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(c.get(target, {{"If-None-Match", "\"other\""}}).body, first.body) << "a stale validator gets the file";
    }
    EXPECT_NE(c.get("/~ui/client.js").header("ETag"), c.get("/~ui/client.css").header("ETag"));
}

TEST_F(ServerTest, NothingOutsideTheTwoFoldersIsServed) {
    // The targets climb out with dots that are plain, encoded or behind backslashes, follow the
    // link, end in a zero byte, name a folder or hold a broken escape. /%66iles/doc/a.txt decodes
    // to a file that is served, yet it gets 404 as well: the folder's name has to be spelt
    // plainly.
    const char* targets[] = {"/db.mdb", "/files/../db.mdb", "/files/%2e%2e/db.mdb", "/files/..%2fdb.mdb",
                             "/files/%2E%2E%2Fsecret.txt", "/audiojs/../db.mdb", "/audiojs/..%5cdb.mdb",
                             "/files/doc/..\\..\\db.mdb", "/files/doc/a.txt%00", "/files//etc/passwd",
                             "/files/link-out", "/secret.txt", "/netdisk-server", "/temp/", "/files/",
                             "/files/doc", "/%66iles/doc/a.txt", "/files/doc/%zz"};
    Client c(server_->port());
    for (const char* t : targets) {
        Response r = c.get(t);
        EXPECT_EQ(r.status, 404u) << t;
        // A SQLite file begins with this word, so finding it in a body would mean the database had
        // leaked, whatever the status said.
        EXPECT_EQ(r.body.find("SQLite"), std::string::npos) << t;
    }
}

TYPED_TEST(StoredFileTest, RangesValidatorsAndHead) {
    Client c(this->port());
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* contentRange;
    };
    // The file has 10 bytes, so the last offset is 9. "-2" means the last two bytes, 8-9; an end
    // of 100 is cut to 9; a start of 10 is past the end and gives 416 with the size alone. Two
    // ranges in one request are not split into parts: the whole file comes back with 200.
    for (const Case k : {Case{"bytes=2-4", 206, "234", "bytes 2-4/10"}, Case{"bytes=7-", 206, "789", "bytes 7-9/10"},
                         Case{"bytes=-2", 206, "89", "bytes 8-9/10"}, Case{"bytes=5-100", 206, "56789", "bytes 5-9/10"},
                         Case{"bytes=10-", 416, "", "bytes */10"}, Case{"bytes=0-1,3-4", 200, "0123456789", ""}}) {
        Response r = c.get("/files/doc/a.txt", {{"Range", k.range}});
        EXPECT_EQ(r.status, k.status) << k.range;
        EXPECT_EQ(r.body, k.body) << k.range;
        EXPECT_EQ(r.header("Content-Range"), k.contentRange) << k.range;
    }
    const std::string etag = c.get("/files/doc/a.txt").header("ETag");
    Response notModified = c.get("/files/doc/a.txt", {{"If-None-Match", etag}});
    EXPECT_EQ(notModified.status, 304u);
    EXPECT_EQ(notModified.body, "");
    // If-Range asks for the range only while the tag still matches. With another tag the range is
    // dropped, so a client cannot join pieces of two different versions.
    Response stale = c.get("/files/doc/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"other\""}});
    EXPECT_EQ(stale.status, 200u) << "a range of a changed file gives the whole file";
    Response head = c.request(http::verb::head, "/files/doc/a.txt");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
    // The connection is still good after all of that.
    EXPECT_EQ(c.get("/files/doc/a.txt").body, "0123456789");
}

TYPED_TEST(StoredFileTest, EveryAnswerIsDatedAndStoredFilesFollowTheConditionalRules) {
    Client c(this->port());
    const Response f = c.get("/files/doc/a.txt");
    ASSERT_EQ(f.status, 200u);
    // Both validators are taken from a first answer, since they depend on the file as this run
    // stored it.
    const std::string etag = f.header("ETag"), modified = f.header("Last-Modified");
    struct Case {
        const char* what;
        std::map<std::string, std::string> fields;
        unsigned status;
    };
    // If-None-Match compares weakly, so W/ before the right tag still matches, even as the second
    // in a list. The 1994 date is earlier than the file's last change, so "unmodified since" is
    // false and gives 412.
    const Case cases[] = {
        {"If-Modified-Since its own date", {{"If-Modified-Since", modified}}, 304},
        {"If-None-Match in a list, weakly", {{"If-None-Match", "\"x\", W/" + etag}}, 304},
        {"If-None-Match *", {{"If-None-Match", "*"}}, 304},
        {"If-Match of another tag", {{"If-Match", "\"x\""}}, 412},
        {"If-Unmodified-Since long ago", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 412},
        {"If-Match of its tag", {{"If-Match", etag}}, 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Response r = c.get("/files/doc/a.txt", k.fields);
        EXPECT_EQ(r.status, k.status);
        EXPECT_NE(r.header("Date"), "");
        if (k.status == 304) {
            EXPECT_EQ(r.header("Content-Length"), "") << "a 304 says nothing of a length";
            // The tag has to be there, so that a cache knows which of its copies the 304 confirms.
            EXPECT_EQ(r.header("ETag"), etag);
        }
        if (k.status == 412) {
            EXPECT_EQ(r.body, "");
        }
    }
    // Ranges are defined for GET only. If HEAD followed the range, the length would be 3 rather
    // than 10.
    const Response head = c.request(http::verb::head, "/files/doc/a.txt", {}, {{"Range", "bytes=2-4"}});
    EXPECT_EQ(head.status, 200u) << "a HEAD with a range is a HEAD of the whole";
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.header("Content-Range"), "");
    // One target for each kind of answer: the page, a client file, a resource, a refusal and the
    // health check.
    for (const char* target : {"/", "/~ui/client.js", "/~res/favicon.svg", "/files/doc/missing.txt", "/~health"})
        EXPECT_NE(c.get(target).header("Date"), "") << target;
    EXPECT_EQ(c.get("/files/doc/a.txt").body, "0123456789") << "the connection is still good";
}

TEST_F(ServerTest, AnAbsoluteFormTargetNamesThePathOnThisServer) {
    Client c(server_->port());
    EXPECT_EQ(c.get("http://127.0.0.1/~health").status, 200u);
    // The scheme is matched in any case, the foreign host and port are ignored, and the query is
    // dropped before the file is looked up.
    EXPECT_EQ(c.get("HTTP://example.org:8080/files/doc/a.txt?x=1").body, "0123456789");
    // The rule against climbing out holds just as well once the scheme and host have been taken
    // off.
    EXPECT_EQ(c.get("http://127.0.0.1/files/../secret.txt").status, 404u);
    EXPECT_EQ(c.get("http://127.0.0.1").status, 200u) << "no path is the root: the page";
}

TYPED_TEST(StoredFileTest, TextGoesInTheCharsetOfItsBytesAndTypesComeFromTheSystemTable) {
    Client c(this->port());
    struct Case {
        const char* target;
        const char* type;
    };
    // Plain digits are valid UTF-8 and are sent as such. GBK text is labelled gb18030, which is a
    // superset of it.
    for (const Case k : {Case{"/files/doc/gbk.txt", "text/plain; charset=gb18030"},
                         Case{"/files/doc/utf8.txt", "text/plain; charset=utf-8"},
                         Case{"/files/doc/a.txt", "text/plain; charset=utf-8"},
                         Case{"/files/other/app.apk", "application/vnd.android.package-archive"}}) {
        EXPECT_EQ(c.get(k.target).header("Content-Type"), k.type) << k.target;
        // The second request guards against an answer that is right when first worked out but
        // different when it is asked for again.
        EXPECT_EQ(c.get(k.target).header("Content-Type"), k.type) << k.target << ", asked again";
    }
}

namespace {
// A folder of its own for one download tool, removed afterwards.
struct DownloadFolder {
    std::filesystem::path path = freshFolder("netdisk-download");
    // The removal is in the destructor because a failed ASSERT returns from the test at once and
    // would skip any cleanup written after it.
    ~DownloadFolder() { std::filesystem::remove_all(path); }
    // The directory's order is not defined, so comparing the result with a list is sound only for
    // a single file, as the callers do. That comparison also shows that nothing else was saved
    // beside it.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
};
}  // namespace

TYPED_TEST(StoredFileTest, DownloadToolsSaveAStoredFileUnderItsTitle) {
    // The address ends in the stored name. A tool that found no usable Content-Disposition would
    // save the file under that name, and the comparison with the title would fail.
    const std::string url = "http://127.0.0.1:" + std::to_string(this->port()) + "/files/doc/20261217095131030.zip";
    const std::string title = "季度报告（终稿）v2.zip";
    {
        DownloadFolder curl;
        // -J makes curl take the name from the header, where -O alone would take it from the
        // address. The wget run below needs --content-disposition for the same reason.
        ASSERT_EQ(runToExit("/usr/bin/curl", {"-sS", "-OJ", "--output-dir", curl.path.string(), url}), 0);
        EXPECT_EQ(curl.names(), std::vector<std::string>{title});
    }
    {
        DownloadFolder wget;
        ASSERT_EQ(runToExit("/usr/bin/wget", {"-q", "--content-disposition", "-P", wget.path.string(), url}), 0);
        EXPECT_EQ(wget.names(), std::vector<std::string>{title});
    }
    Client c(this->port());
    EXPECT_EQ(c.get("/audiojs/audio.min.js").header("Content-Disposition"), "") << "the player's files have no row";
}

TYPED_TEST(StoredFileTest, WgetMirrorsAStoredFileOnlyWhenItChanged) {
    DownloadFolder mirror;
    const std::string url = "http://127.0.0.1:" + std::to_string(this->port()) + "/files/doc/a.txt";
    // With -N wget gives its copy the server's Last-Modified time. The second run sends that time
    // back as If-Modified-Since, so both runs must use the same folder.
    const auto first = runCaptured("/usr/bin/wget", {"-N", "-P", mirror.path.string(), url});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto again = runCaptured("/usr/bin/wget", {"-N", "-P", mirror.path.string(), url});
    ASSERT_EQ(again.status, 0) << again.err;
    // wget prints this complaint when it asked conditionally and was sent the file all the same.
    // Its messages go to the error stream, so that is where the 304 is looked for too.
    EXPECT_EQ(again.err.find("ignored If-Modified-Since"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("304"), std::string::npos) << again.err;
}

TEST_F(ServerTest, AnAnnouncedBodyIsAskedForOnlyWhenItWillBeTaken) {
    struct Case {
        const char* what;
        const char* target;
        bool continued;
        unsigned status;
    };
    const Case cases[] = {
        {"an event (a malformed one)", "/~ui/event", true, 400},
        {"an upload of no session", "/~ui/upload", false, 404},
    };
    const std::string body = "not json but a body";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case has a connection of its own, since the refused one is left with an announced
        // body that is never sent.
        Client c(server_->port());
        // The head is written by hand and sent without its body. It announces 19 bytes, the length
        // of the body above, and then waits for the server to speak.
        const std::string head = std::string("POST ") + k.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" +
                                 "X-UI-Session: 0123\r\nX-UI-Control: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        const std::string first = c.firstReplyTo(head);
        ASSERT_FALSE(first.empty()) << "the server answers before the body is sent";
        // rfind from position 0 can match only at the start, so this asks whether the reply begins
        // with the interim 100.
        EXPECT_EQ(first.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0, k.continued) << first;
        if (!k.continued) {
            // The refusal has to be the very first thing sent: an interim 100 before it would have
            // made the client upload the body for nothing.
            EXPECT_EQ(first.rfind("HTTP/1.1 " + std::to_string(k.status), 0), 0u) << first;
            continue;
        }
        // The body goes out only after the 100. The final status then comes as a second reply on
        // the same connection.
        boost::asio::write(c.socket(), boost::asio::buffer(body));
        EXPECT_EQ(c.read().status, k.status) << "the body was read and judged";
    }
}

namespace {
// The addresses of the page's module script and style sheet.
struct PageLinks {
    std::string entry;
    std::string style;
};
// Returns what stands between the end of opening and the next quote, or nothing if opening is not
// in the page. The opening must end just inside the quote and match the page's attribute order
// exactly.
std::string attributeAfter(const std::string& page, const std::string& opening) {
    const auto at = page.find(opening);
    if (at == std::string::npos) return {};
    const auto from = at + opening.size();
    return page.substr(from, page.find('"', from) - from);
}
PageLinks linksOf(const std::string& page) {
    return {attributeAfter(page, "<script type=\"module\" src=\""), attributeAfter(page, "<link rel=\"stylesheet\" href=\"")};
}
}  // namespace

TEST_F(ServerTest, TheClientIsOneModuleOfAllItsModulesUnderAVersionedNameKeptForGood) {
    Client c(server_->port());
    const Response page = c.get("/");
    const PageLinks links = linksOf(page.body);
    const std::string moduleScript = "<script type=\"module\"";
    // The second search starts one character after the first match. With no script at all, npos +
    // 1 wraps to 0 and this check passes, but the empty address then fails the starts_with check
    // below.
    EXPECT_EQ(page.body.find(moduleScript, page.body.find(moduleScript) + 1), std::string::npos) << "one module script";
    for (const auto& [versioned, plain] : {std::pair{links.entry, "/~ui/client.js"}, std::pair{links.style, "/~ui/client.css"}}) {
        SCOPED_TRACE(plain);
        ASSERT_TRUE(versioned.starts_with("/~ui/client.") && versioned != plain) << versioned;
        const Response v = c.get(versioned);
        ASSERT_EQ(v.status, 200u);
        // The bytes behind a versioned name do not change, so a browser may keep them for a year
        // (365 days of 86400 seconds) without asking. The plain name can mean other bytes after an
        // update and has to be checked each time.
        EXPECT_EQ(v.header("Cache-Control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(v.body, c.get(plain).body) << "the versioned name serves the same bytes";
        EXPECT_EQ(c.get(plain).header("Cache-Control"), "no-cache");
    }
    // The module holds every module of the client's sources, and imports none: the page would
    // ask for a file that is not served.
    const std::string client = c.get(links.entry).body;
    int modules = 0;
    for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(NETDISK_SOURCE_DIR) / "src/ui/client")) {
        if (f.path().extension() != ".js") continue;
        ++modules;
        // Each source file is recognised in the bundle by a line of its own holding its file name,
        // so a bundler that dropped those lines would fail here.
        EXPECT_NE(client.find("\n// " + f.path().filename().string() + "\n"), std::string::npos) << f.path();
    }
    // Keeps the loop from passing on an empty folder, where it would have checked nothing.
    EXPECT_GT(modules, 10);
    EXPECT_EQ(client.find("\nimport "), std::string::npos);
    // A name of another build is no file.
    std::string stale = links.entry;
    // For a name ending in .js, the fourth character from the end is the last one before the
    // extension. Turning 0 into 1 and anything else into 0 always gives a different name, whatever
    // the version was.
    stale[stale.size() - 4] = stale[stale.size() - 4] == '0' ? '1' : '0';
    EXPECT_EQ(c.get(stale).status, 404u) << stale;
    // The favicon too; the player's files keep their own validators.
    EXPECT_NE(page.body.find("<link rel=\"icon\" href=\"/~res/favicon."), std::string::npos);
    EXPECT_EQ(c.get("/audiojs/audio.min.js").header("Cache-Control"), "");
    EXPECT_NE(c.get("/audiojs/audio.min.js").header("Last-Modified"), "");
}

TEST_F(ServerTest, ThePageAndTheClientsFilesAreCompressedForBrowsersThatTakeIt) {
    Client c(server_->port());
    const Response plain = c.get("/");
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    // Vary is needed on the uncompressed answer too. Without it a cache could hand this form to a
    // browser that asked for gzip, or the other way round.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    const Response zipped = c.get("/", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(zipped.status, 200u);
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Vary"), "Accept-Encoding");
    const std::string page = ui::gunzip(zipped.body);
    EXPECT_NE(page.find("<title>网盘</title>"), std::string::npos);
    // The data embedded in the page has to survive the packing, not only the markup.
    EXPECT_EQ(boot(page)["session"].get<std::string>().size(), 32u);
    EXPECT_LT(zipped.body.size(), page.size() / 2);

    const std::string module = linksOf(page).entry;
    struct Case {
        const char* accept;
        const char* coding;
    };
    // br is chosen over gzip when both are taken, and q=0 means that br is refused although it is
    // named. The page above was offered br as well but came as gzip, so the two kinds of answer
    // follow different rules.
    for (const Case k : {Case{"", ""}, Case{"gzip", "gzip"}, Case{"gzip, br", "br"}, Case{"br;q=0, gzip", "gzip"}}) {
        SCOPED_TRACE(k.accept);
        const Response r = c.get(module, {{"Accept-Encoding", k.accept}});
        EXPECT_EQ(r.header("Content-Encoding"), k.coding);
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
        if (std::string(k.coding) == "gzip") {
            // The gzip form is unpacked and compared byte for byte with the plain one; the br form
            // is checked only by its size.
            EXPECT_EQ(ui::gunzip(r.body), c.get(module).body);
        }
        if (*k.coding) {
            EXPECT_LT(r.body.size(), c.get(module).body.size());
        }
        // A cached form is revalidated by its own tag.
        EXPECT_EQ(c.get(module, {{"Accept-Encoding", k.accept}, {"If-None-Match", r.header("ETag")}}).status, 304u);
    }
}

TEST(ServerStart, PageOpensWhenTheDatabaseWentAwayAndSigtermEndsTheServerCleanly) {
    const auto root = freshFolder("netdisk-nodb");
    const auto db = root / "gone.mdb";
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", db.string()}), 0);
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", db.string()});
    // The file is removed after the server has started, so the page has to open without it. The
    // check that it is still gone comes after the request, which had its chance to make a new one.
    std::filesystem::remove(db);
    Client c(server.port());
    EXPECT_EQ(c.get("/").status, 200u);
    EXPECT_FALSE(std::filesystem::exists(db)) << "the server never creates the database";
    // The test made no files folder itself, so this one is the server's work.
    EXPECT_TRUE(std::filesystem::is_directory(root / "files"));
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(root);
}

TEST(ServerStart, LeftoverTemporaryFoldersAreClearedAtStart) {
    const auto root = freshFolder("netdisk-temp");
    std::filesystem::create_directories(root / "temp" / "old-session");
    std::ofstream(root / "temp" / "old-session" / "upload-1") << "partial";
    ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (root / "db.mdb").string()}), 0);
    ServerProcess server(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database",
                                              (root / "db.mdb").string()});
    // No request is sent first, so the clearing has to be part of the start and not left to the
    // first visitor.
    EXPECT_FALSE(std::filesystem::exists(root / "temp" / "old-session"));
    std::filesystem::remove_all(root);
}

TEST(ServerOptions, BadOptionsAreRefusedWithAReason) {
    // Exit status 2 sets a refused option apart from other failures. 70000 is a number but lies
    // above the highest port, 65535, and --root comes without its value.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "http"}, {"--port", "70000"}, {"--bogus"}, {"--root"},
          {"--database", "postgresql://u:pw@h:port/d"}, {"--database", "mysql://h/d"}, {"--database", ""}})
        EXPECT_EQ(runToExit(NETDISK_SERVER_BIN, args), 2) << args[0];
    const auto root = freshFolder("netdisk-init");
    // The counterpart of the refusals: the same program with valid options ends with 0 and leaves
    // a new database file.
    EXPECT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", (root / "new.mdb").string()}), 0);
    EXPECT_TRUE(std::filesystem::exists(root / "new.mdb"));
    std::filesystem::remove_all(root);
}

// The same server on PostgreSQL: --init-db makes the tables in the database the URI names, and
// the server serves from it (a shared row lets its file out, a private one does not).
TEST(ServerOnPostgres, InitDbMakesTheTablesAndTheServerServesFromThem) {
    const auto server = store_test::testPostgres();
    // Without a PostgreSQL server to use, the test is skipped before it has made any folder or
    // database.
    if (!server) GTEST_SKIP() << "NETDISK_TEST_PG is not set";
    const auto root = freshFolder("netdisk-pg");
    std::filesystem::create_directories(root / "files" / "doc");
    std::ofstream(root / "files" / "doc" / "open.txt") << "shared";
    std::ofstream(root / "files" / "doc" / "closed.txt") << "private";
    {
        // The block sets the order of the ending: the client, the server process and the
        // connection are gone before the scratch database is, and the folder is removed after them
        // all.
        store_test::ScratchDatabase scratch(store_test::Engine::Postgres, root, *server);
        ASSERT_EQ(runToExit(NETDISK_SERVER_BIN, {"--init-db", "--database", scratch.address()}), 0);
        store::Database db(scratch.address());
        // Rows written through this connection are read by a separate process, so the 200 and the
        // 404 below show that both use the database the address names.
        insertDocs(db, {{"open.txt", true}, {"closed.txt", false}});
        ServerProcess disk(NETDISK_SERVER_BIN, {"--port", "0", "--root", root.string(), "--database", scratch.address()});
        Client c(disk.port());
        EXPECT_EQ(c.get("/").status, 200u);
        EXPECT_EQ(c.get("/files/doc/open.txt").body, "shared");
        EXPECT_EQ(c.get("/files/doc/closed.txt").status, 404u);
        EXPECT_EQ(disk.stop(), 0);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
