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

TEST_F(SessionsTest, AClockTickIsAnsweredWhileEveryWorkerWaitsForALockedDatabase) {
    addFile("a.pdf", "doc", "alice", false, "2019-07-18 10:45:25");
    const unsigned writers = app_->settings().workerThreads + 2;
    std::vector<FakeBrowser*> writing;
    for (unsigned i = 0; i < writers; ++i) writing.push_back(&signedInOnDocs("alice"));
    auto& ticker = open();

    store::Database locker((root_ / "db.mdb").string());
    auto lock = locker.lease();
    lock.sql() << "BEGIN EXCLUSIVE";
    std::atomic<unsigned> written{0};
    for (FakeBrowser* w : writing) {
        boost::asio::post(w->session().strand(), [w, &written] {
            w->click("frmMain", "btnShare");
            ++written;
        });
    }
    ASSERT_TRUE(eventually([&] { return app_->workerPool().blockedCount() >= writers; }))
        << "the writers never waited inside a blocking scope";

    std::promise<std::string> ticked;
    boost::asio::post(ticker.session().strand(), [&] {
        ticker.tick("frmMain", "tmSYS");
        ticked.set_value(ticker.text("frmMain", "lbTime"));
    });
    auto answer = ticked.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(answer.get().empty());
    EXPECT_EQ(written.load(), 0u) << "the tick was answered only after a writer gave up";

    lock.sql() << "COMMIT";
    ASSERT_TRUE(eventually([&] { return written.load() == writers; }));
    for (FakeBrowser* w : writing) EXPECT_EQ(w->text("frmMain", "lbTopHint"), "操作完毕！");
}

TEST_F(SessionsTest, ARestoredDatabaseIsUsedByTheSessionsAndTheFilesFolderAtOnce) {
    auto& b = signedInOnDocs("alice");
    auto access = app_->settings().staticAccess;
    ui::StaticMount mount{"files/", root_ / "files", true, "", nullptr};
    auto lookup = [&](const std::string& relative) {
        return ui::StaticLookup{ui::StaticLookup::Kind::Found, &mount, root_ / "files" / relative, relative};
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
