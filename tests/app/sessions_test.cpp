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
    FakeBrowser& signedInOnDocs(const std::string& user) {
        auto& b = signedIn(user);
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
    ui::testing::IoThreads io(*app_);
    ui::BlockingPool& pool = app_->blockingPool();
    const unsigned writers = pool.threadCount() + 2;
    std::vector<FakeBrowser*> writing;
    for (unsigned i = 0; i < writers; ++i) writing.push_back(&signedInOnDocs("alice"));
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

// A flood of registrations, one page each, while every hash turn is taken: as many as the queue
// holds wait for a turn, the rest are told at once that the server is busy with their dialogs
// still open; a sign-in past the queue is told the same; another page's clock is answered while
// they all wait. Once the turns are free the waiting ones register, and a refused dialog
// registers when sent again.
class HashQueueTest : public SessionsTest {
protected:
    void configure(TServerModule::Options& o) override {
        o.concurrentHashes = 1;
        o.queuedHashes = 2;
    }
};

TEST_F(HashQueueTest, AFloodOfRegistrationsPastTheQueueIsRefusedAtOnceWhileAnotherPageTicks) {
    ui::testing::IoThreads io(*app_);
    store::HashLimiter& hashes = server_->hashes();
    const unsigned queued = server_->options().queuedHashes;
    const unsigned flood = queued + 3;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] { hashes.run([&] { released.wait(); }); });
    ASSERT_TRUE(eventually([&] { return hashes.running() == 1; }));

    auto registering = [&](const std::string& name) -> FakeBrowser& {
        auto& b = open();
        b.click("frmMain", "lbUser");
        b.tickUntilStopped("frmReg", "tmRun");
        b.type("frmReg", "edUser", name);
        b.type("frmReg", "edPSW", "pw1");
        b.type("frmReg", "edPSW2", "pw1");
        b.throughEventQueue = true;
        return b;
    };
    std::vector<FakeBrowser*> flooding;
    for (unsigned i = 0; i < flood; ++i) flooding.push_back(&registering("user" + std::to_string(i)));
    auto& ticker = open();
    ticker.throughEventQueue = true;

    std::atomic<unsigned> busy{0};
    std::vector<std::thread> clicks;
    for (FakeBrowser* b : flooding) {
        clicks.emplace_back([b, &busy] {
            b->click("frmReg", "lbReg");
            if (b->formShown("frmReg") && b->text("frmReg", "lbTopHint") == "服务器繁忙，请稍后再试") ++busy;
        });
    }
    ASSERT_TRUE(eventually([&] { return hashes.waiting() == queued && busy.load() == flood - queued; }))
        << "waiting " << hashes.waiting() << ", refused " << busy.load();

    ticker.tick("frmMain", "tmSYS");
    EXPECT_FALSE(ticker.text("frmMain", "lbTime").empty());
    ticker.click("frmMain", "lbLogin");
    ticker.tickUntilStopped("frmLogin", "tmRun");
    ticker.type("frmLogin", "edUser", "user0");
    ticker.type("frmLogin", "edPSW", "pw1");
    ticker.click("frmLogin", "lbLogin");
    EXPECT_EQ(ticker.text("frmLogin", "lbTopHint"), "服务器繁忙，请稍后再试");
    EXPECT_TRUE(ticker.formShown("frmLogin"));
    EXPECT_EQ(hashes.waiting(), queued) << "the waiting registrations were not answered meanwhile";

    release.set_value();
    holder.join();
    for (auto& t : clicks) t.join();
    unsigned registered = 0;
    FakeBrowser* refused = nullptr;
    for (unsigned i = 0; i < flood; ++i) {
        const bool made = store::findUsers(*db_, "user" + std::to_string(i)).size() == 1;
        registered += made;
        if (!made) refused = flooding[i];
    }
    EXPECT_EQ(registered, queued);
    ASSERT_NE(refused, nullptr);
    refused->click("frmReg", "lbReg");
    EXPECT_FALSE(refused->formShown("frmReg")) << "once turns are free the same dialog registers";
    EXPECT_TRUE(refused->formShown("frmLogin"));
}

TEST_F(SessionsTest, ARestoredDatabaseIsUsedByTheSessionsAndTheFilesFolderAtOnce) {
    auto& b = signedInOnDocs("alice");
    auto access = app_->settings().staticAccess;
    ui::StaticMount mount{"files/", root_ / "files", true, "", nullptr};
    auto lookup = [&](const std::string& relative) {
        return ui::StaticLookup{ui::StaticLookup::Kind::Found, &mount, root_ / "files" / relative, relative, {}};
    };
    // The files folder's connection is open now. (Another name: what it learnt of one is kept a
    // moment, as for a change by another server.)
    EXPECT_FALSE(access(lookup("doc/before.txt"), "").allowed);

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

    EXPECT_TRUE(access(lookup("doc/new.txt"), "").allowed) << "the files folder still reads the replaced file";
    b.click("frmMain", "btnUpload");
    b.upload("frmMain", "upFile", "after.txt", "x");
    EXPECT_NE(b.text("frmMain", "lbTopHint").find("已成功上传"), std::string::npos) << b.text("frmMain", "lbTopHint");
    store::Database fresh((root_ / "db.mdb").string());
    const auto rows = store::listFiles(fresh, "doc", store::Scope::Own, "alice");
    ASSERT_EQ(rows.size(), 1u) << "the upload's row is in the file at the path";
    EXPECT_EQ(rows[0].titleName, "after.txt");
}

}  // namespace
