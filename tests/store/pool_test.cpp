// The shared connections: few for many handles, following a replaced or removed file, dropping a
// connection that went bad, transactions on one connection, and waits told to the caller.
#include <soci/soci.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/database.hpp"
#include "store/hash_limiter.hpp"
#include "store/tables.hpp"
#include "store/temp_dir.hpp"

namespace {

using store::ConnectionPool;
using store::Database;
using store::DatabaseError;

std::size_t openFds() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

class PoolTest : public store_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        path_ = (dir() / "db.mdb").string();
        Database::createIfMissing(path_);
    }
    std::size_t usersNamed(const std::string& name) { return store::findUsers(*std::make_unique<Database>(path_), name).size(); }
    std::string path_;
};

TEST_F(PoolTest, ManyHandlesShareTheFewConnectionsOfThePool) {
    auto pool = std::make_shared<ConnectionPool>(path_, 2);
    const std::size_t before = openFds();
    std::vector<std::unique_ptr<Database>> sessions;
    for (int i = 0; i < 40; ++i) {
        sessions.push_back(std::make_unique<Database>(pool));
        sessions.back()->open();
        store::insertUser(*sessions.back(), "u" + std::to_string(i), "x");
        EXPECT_EQ(store::findUsers(*sessions.back(), "u" + std::to_string(i)).size(), 1u);
    }
    EXPECT_LE(pool->openCount(), 2u);
    // A connection keeps the file, its -wal and its -shm open.
    EXPECT_LE(openFds() - before, 6u) << "descriptors grow with the handles";
}

TEST_F(PoolTest, AFileReplacedUnderThePoolIsFollowedAndNoWriteIsLost) {
    auto pool = std::make_shared<ConnectionPool>(path_, 2);
    Database db(pool);
    store::insertUser(db, "before", "x");
    // An operator restores another database over the open one.
    const std::string restored = (dir() / "restored.mdb").string();
    Database::createIfMissing(restored);
    { Database r(restored); store::insertUser(r, "restored", "x"); }
    std::filesystem::rename(restored, path_);

    EXPECT_EQ(store::insertUser(db, "after", "x"), 1);
    EXPECT_EQ(store::findUsers(db, "restored").size(), 1u) << "reads come from the restored file";
    EXPECT_EQ(usersNamed("after"), 1u) << "the write reached the file at the path";
    EXPECT_EQ(usersNamed("before"), 0u);

    // A connection held across a replacement refuses to write rather than write into the old file.
    {
        auto lease = db.lease();
        store::findUsers(db, "after");
        const std::string again = (dir() / "again.mdb").string();
        Database::createIfMissing(again);
        std::filesystem::rename(again, path_);
        EXPECT_THROW(store::insertUser(db, "held", "x"), DatabaseError);
    }
    EXPECT_EQ(store::insertUser(db, "later", "x"), 1);
    EXPECT_EQ(usersNamed("later"), 1u);
    EXPECT_EQ(usersNamed("held"), 0u);
}

TEST_F(PoolTest, AWriteIntoARemovedFileFailsAndNothingIsCreated) {
    auto pool = std::make_shared<ConnectionPool>(path_, 2);
    Database db(pool);
    store::insertUser(db, "before", "x");
    std::filesystem::remove(path_);
    EXPECT_THROW(store::insertUser(db, "after", "x"), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(pool->openCount(), 0u) << "the connection to the removed file was closed";
    Database::createIfMissing(path_);
    EXPECT_EQ(store::insertUser(db, "after", "x"), 1);
}

TEST_F(PoolTest, AConnectionThatFailedReadOnlyIsReopenedOnItsNextUse) {
    auto pool = std::make_shared<ConnectionPool>(path_, 1);
    Database db(pool);
    {
        auto lease = db.lease();
        lease.sql() << "pragma query_only=1";  // the connection can no longer write
    }
    try {
        store::insertUser(db, "a", "x");
        ADD_FAILURE() << "a read-only connection wrote";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
    }
    EXPECT_EQ(store::insertUser(db, "a", "x"), 1) << "the next statement got a fresh connection";
    EXPECT_EQ(usersNamed("a"), 1u);
}

TEST_F(PoolTest, ATransactionRunsOnOneConnectionAndRollsBackUnlessCommitted) {
    auto pool = std::make_shared<ConnectionPool>(path_, 2);
    Database db(pool);
    {
        store::Transaction t(db);
        store::insertUser(db, "dropped", "x");
        EXPECT_EQ(store::findUsers(db, "dropped").size(), 1u) << "the transaction sees its own row";
        EXPECT_EQ(usersNamed("dropped"), 0u) << "nobody else does before the commit";
    }
    EXPECT_EQ(usersNamed("dropped"), 0u);
    {
        store::Transaction t(db);
        store::insertUser(db, "kept", "x");
        t.commit();
    }
    EXPECT_EQ(usersNamed("kept"), 1u);
}

TEST_F(PoolTest, WaitingForAConnectionHappensInsideTheBlockingHook) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    auto hook = [&](const std::function<void()>& work) {
        {
            std::lock_guard lock(m);
            ++inside;
        }
        cv.notify_all();
        work();
        std::lock_guard lock(m);
        --inside;
    };
    auto pool = std::make_shared<ConnectionPool>(path_, 1, hook);
    Database holder(pool), waiter(pool);
    std::atomic<bool> written{false};
    std::thread other;
    {
        auto lease = holder.lease();  // the only connection
        other = std::thread([&] {
            store::insertUser(waiter, "w", "x");
            written = true;
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inside == 1; });
        EXPECT_FALSE(written) << "the pool's one connection is lent";
    }
    other.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(inside, 0);
}

TEST(HashLimiterTest, AtMostTheGivenNumberOfHashesRunAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, hooked = 0, done = 0;
    constexpr int kThreads = 6;
    store::HashLimiter limiter(2, [&](const std::function<void()>& work) {
        {
            std::lock_guard lock(m);
            ++hooked;
        }
        cv.notify_all();
        work();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            limiter.run([&] {
                std::unique_lock lock(m);
                most = std::max(most, ++running);
                // Hold the turn until every thread has asked for one.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return hooked == kThreads; });
                --running;
                ++done;
            });
            cv.notify_all();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 2);
    EXPECT_EQ(done, kThreads);
    const std::string verifier = limiter.hashPassword("pw");
    EXPECT_TRUE(limiter.verifyPassword(verifier, "pw").ok);
    EXPECT_FALSE(limiter.verifyPassword(verifier, "other").ok);
}

}  // namespace
