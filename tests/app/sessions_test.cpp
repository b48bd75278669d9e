// The sessions of the disk against an unlucky database: locked by another connection, or
// replaced while the server runs.
#include <boost/asio/post.hpp>
#include <soci/soci.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app_fixture.hpp"

using ui::testing::FakeBrowser;

namespace {

class SessionsTest : public AppTest {
protected:
    FakeBrowser& signedIn(const std::string& user) {
        auto& b = open();
        module(b).SignIn(user);
        page(b).lbUser.setText(user);
        page(b).SetLoginState(true);
        page(b).sShareFilter = store::Scope::Own;
        b.click("frmMain", "btnFltDoc");
        return b;
    }
    // Waits for a condition other threads bring about; false if it never came.
    template <class F>
    static bool eventually(F&& condition) {
        for (int i = 0; i < 6000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
};

TEST_F(SessionsTest, AClockTickIsAnsweredWhileEveryBlockingThreadWaitsForALockedDatabase) {
    addFile("a.pdf", "doc", "alice", false, "2019-07-18 10:45:25");
    ui::testing::IoThreads io(*app_, 2);
    ui::BlockingPool& pool = app_->blockingPool();
    const unsigned writers = pool.threadCount() + 2;
    std::vector<FakeBrowser*> writing;
    for (unsigned i = 0; i < writers; ++i) writing.push_back(&signedIn("alice"));
    auto& ticker = open();
    for (FakeBrowser* b : writing) b->throughEventQueue = true;
    ticker.throughEventQueue = true;

    store::Database locker((root_ / "db.mdb").string());
    auto lock = locker.lease();
    lock.sql() << "BEGIN EXCLUSIVE";
    std::atomic<unsigned> written{0};
    std::vector<std::thread> clicks;
    for (FakeBrowser* w : writing) {
        clicks.emplace_back([w, &written] {
            w->click("frmMain", "btnShare");
            ++written;
        });
    }
    ASSERT_TRUE(eventually([&] { return pool.busyCount() == pool.threadCount(); }))
        << "the writers never took every thread of the blocking pool";

    ticker.tick("frmMain", "tmSYS");
    EXPECT_FALSE(ticker.text("frmMain", "lbTime").empty());
    EXPECT_EQ(written.load(), 0u) << "the tick was answered only after a writer gave up";

    lock.sql() << "COMMIT";
    for (auto& t : clicks) t.join();
    EXPECT_EQ(written.load(), writers);
    for (FakeBrowser* w : writing) EXPECT_EQ(w->text("frmMain", "lbTopHint"), "操作完毕！");
}

// Every hash turn taken and the queue before them full: a sign-in or a registration is told at
// once that the server is busy, its dialog stays open, and the page's clock goes on meanwhile.
TEST_F(SessionsTest, PastTheHashQueueSignInAndRegistrationAreRefusedAtOnceAndTheClockGoesOn) {
    ui::testing::IoThreads io(*app_, 2);
    store::HashLimiter& hashes = server_->hashes();
    const unsigned turns = server_->options().concurrentHashes + server_->options().queuedHashes;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> holders;
    for (unsigned i = 0; i < turns; ++i) holders.emplace_back([&] { hashes.run([&] { released.wait(); }); });
    ASSERT_TRUE(eventually([&] { return hashes.waiting() == server_->options().queuedHashes; }));

    auto& b = open();
    b.throughEventQueue = true;
    b.click("frmMain", "lbLogin");
    b.tickUntilStopped("frmLogin", "tmRun");
    b.type("frmLogin", "edUser", "alice");
    b.type("frmLogin", "edPSW", "secret");
    b.click("frmLogin", "lbLogin");
    EXPECT_EQ(b.text("frmLogin", "lbTopHint"), "服务器繁忙，请稍后再试");
    EXPECT_TRUE(b.formShown("frmLogin"));
    b.tick("frmMain", "tmSYS");
    EXPECT_FALSE(b.text("frmMain", "lbTime").empty());

    b.closeBox("frmLogin");
    b.click("frmMain", "lbUser");
    b.tickUntilStopped("frmReg", "tmRun");
    b.type("frmReg", "edUser", "bob");
    b.type("frmReg", "edPSW", "pw1");
    b.type("frmReg", "edPSW2", "pw1");
    b.click("frmReg", "lbReg");
    EXPECT_EQ(b.text("frmReg", "lbTopHint"), "服务器繁忙，请稍后再试");
    EXPECT_TRUE(b.formShown("frmReg"));
    EXPECT_TRUE(store::findUsers(*db_, "bob").empty()) << "no account without its hash";

    release.set_value();
    for (auto& t : holders) t.join();
    b.click("frmReg", "lbReg");
    EXPECT_EQ(store::findUsers(*db_, "bob").size(), 1u) << "once turns are free the same dialog registers";
}

TEST_F(SessionsTest, ARestoredDatabaseIsUsedByTheSessionsAndTheFilesFolderAtOnce) {
    auto& b = signedIn("alice");
    auto access = app_->settings().staticAccess;
    ui::StaticMount mount{"files/", root_ / "files", true, ""};
    auto lookup = [&](const std::string& relative) {
        return ui::StaticLookup{ui::StaticLookup::Kind::Found, &mount, root_ / "files" / relative, relative};
    };
    // The files folder's connection is open now. (Another name: what it learnt of one is kept a
    // moment, as for a change by another server.)
    EXPECT_FALSE(access(lookup("doc/before.txt"), ""));

    // The operator restores a backup that has a shared file in it.
    const std::string backup = (root_ / "backup.mdb").string();
    store::Database::createIfMissing(backup);
    {
        store::Database db(backup);
        store::FileRow row;
        row.titleName = "new.txt";
        row.resName = "new.txt";
        row.type = "doc";
        row.owner = "bob";
        row.isShare = true;
        store::insertFile(db, row);
    }
    std::filesystem::rename(backup, root_ / "db.mdb");

    EXPECT_TRUE(access(lookup("doc/new.txt"), "")) << "the files folder still reads the replaced file";
    b.click("frmMain", "btnUpload");
    b.upload("frmMain", "upFile", "after.txt", "x");
    EXPECT_NE(b.text("frmMain", "lbTopHint").find("已成功上传"), std::string::npos) << b.text("frmMain", "lbTopHint");
    store::Database fresh((root_ / "db.mdb").string());
    const auto rows = store::listFiles(fresh, "doc", store::Scope::Own, "alice");
    ASSERT_EQ(rows.size(), 1u) << "the upload's row is in the file at the path";
    EXPECT_EQ(rows[0].titleName, "after.txt");
}

}  // namespace
