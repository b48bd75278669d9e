// The shared connections: few for many handles, following a replaced or removed file, dropping a
// connection that went bad (a SQLite file gone read-only, a PostgreSQL link the server cut),
// transactions on one connection, one account per name under a race, and waits told to the caller.
#include <soci/soci.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/database.hpp"
#include "store/engines.hpp"
#include "store/hash_limiter.hpp"
#include "store/tables.hpp"

namespace {

using store::ConnectionPool;
using store::Database;
using store::DatabaseError;

std::size_t openFds() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// On both engines.
class PoolTest : public store_test::EngineTest {
protected:
    std::size_t usersNamed(const std::string& name) { return store::findUsers(*std::make_unique<Database>(address()), name).size(); }
};

NETDISK_BOTH_ENGINES(PoolTest);

// SQLite's own faults: the file under the pool.
class SqlitePoolTest : public store_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        path_ = (dir() / "db.mdb").string();
        Database::createIfMissing(path_);
    }
    std::size_t usersNamed(const std::string& name) { return store::findUsers(*std::make_unique<Database>(path_), name).size(); }
    std::string path_;
};

TEST_P(PoolTest, ManyHandlesShareTheFewConnectionsOfThePool) {
    auto pool = std::make_shared<ConnectionPool>(address(), 2);
    const std::size_t before = openFds();
    std::vector<std::unique_ptr<Database>> sessions;
    for (int i = 0; i < 40; ++i) {
        sessions.push_back(std::make_unique<Database>(pool));
        sessions.back()->open();
        store::insertUser(*sessions.back(), "u" + std::to_string(i), "x");
        EXPECT_EQ(store::findUsers(*sessions.back(), "u" + std::to_string(i)).size(), 1u);
    }
    EXPECT_LE(pool->openCount(), 2u);
    // A SQLite connection keeps the file, its -wal and its -shm open; a PostgreSQL one a socket.
    EXPECT_LE(openFds() - before, postgres() ? 2u : 6u) << "descriptors grow with the handles";
}

TEST_F(SqlitePoolTest, AFileReplacedUnderThePoolIsFollowedAndNoWriteIsLost) {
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

TEST_F(SqlitePoolTest, AWriteIntoARemovedFileFailsAndNothingIsCreated) {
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

TEST_F(SqlitePoolTest, AConnectionThatFailedReadOnlyIsReopenedOnItsNextUse) {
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

TEST_P(PoolTest, ATransactionRunsOnOneConnectionAndRollsBackUnlessCommitted) {
    auto pool = std::make_shared<ConnectionPool>(address(), 2);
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

TEST_P(PoolTest, ABorrowerPastThePoolsSizeWaitsForAConnectionToComeBackAndNoMoreOpen) {
    auto pool = std::make_shared<ConnectionPool>(address(), 1);
    Database holder(pool), waiter(pool);
    std::atomic<bool> written{false};
    std::thread other;
    {
        auto lease = holder.lease();  // the only connection
        other = std::thread([&] {
            store::insertUser(waiter, "w", "x");
            written = true;
        });
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        EXPECT_EQ(pool->openCount(), 1u);
    }
    other.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(pool->openCount(), 1u) << "the writer had the connection the lease gave back";
}

// Servers registering one name at once, each with a pool of its own: one account, and every
// other insert refused as a duplicate (what the registration shows as a taken name).
TEST_P(PoolTest, OneNameRegisteredAtOnceOnSeveralServersMakesOneAccount) {
    constexpr int kServers = 6;
    std::vector<std::shared_ptr<ConnectionPool>> pools;
    for (int i = 0; i < kServers; ++i) {
        pools.push_back(std::make_shared<ConnectionPool>(address(), 2));
        Database(pools.back()).open();
    }
    std::mutex m;
    std::condition_variable cv;
    int ready = 0, added = 0, duplicates = 0;
    std::vector<std::string> others;
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) {
        threads.emplace_back([&, i] {
            Database db(pools[i]);
            {
                std::unique_lock lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return ready == kServers; });
            }
            try {
                const int n = store::insertUser(db, "grace", "pw" + std::to_string(i));
                std::lock_guard lock(m);
                added += n;
            } catch (const DatabaseError& e) {
                std::lock_guard lock(m);
                if (e.kind() == DatabaseError::Kind::Duplicate)
                    ++duplicates;
                else
                    others.push_back(e.what());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, kServers - 1);
    EXPECT_TRUE(others.empty()) << others.front();
    EXPECT_EQ(usersNamed("grace"), 1u);
}

// PostgreSQL's own faults: a server that cuts the pool's links, or is not there at all.
class PostgresPoolTest : public store_test::EngineTest {
protected:
    // Ends every server process of the connections made as that application, as a restart of
    // the server does, and waits until they are gone; returns how many there were.
    int cutConnections(const std::string& application) {
        Database admin(address());
        int cut = 0;
        admin.run([&](soci::session& s) {
            // CASE keeps the terminating call off every other row (AND may be evaluated in any order).
            s << "SELECT COUNT(*) FROM pg_stat_activity WHERE CASE WHEN application_name = :app AND "
                 "pid <> pg_backend_pid() THEN pg_terminate_backend(pid, 10000) ELSE FALSE END",
                soci::use(application), soci::into(cut);
        });
        return cut;
    }
    int connectionsOf(const std::string& application) {
        Database admin(address());
        int n = 0;
        admin.run([&](soci::session& s) {
            s << "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = :app", soci::use(application), soci::into(n);
        });
        return n;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, PostgresPoolTest, ::testing::Values(store_test::Engine::Postgres),
                         store_test::engineName);

TEST_P(PostgresPoolTest, ConnectionsTheServerCutAreReopenedByTheNextStatement) {
    auto pool = std::make_shared<ConnectionPool>(scratch().addressAs("pool-cut"), 3);
    std::vector<std::unique_ptr<Database>> handles;
    {
        // Three connections open at once, then idle in the pool.
        std::vector<std::unique_ptr<Database::Lease>> leases;
        for (int i = 0; i < 3; ++i) {
            handles.push_back(std::make_unique<Database>(pool));
            leases.push_back(std::make_unique<Database::Lease>(*handles.back()));
        }
    }
    ASSERT_EQ(connectionsOf("pool-cut"), 3);
    EXPECT_EQ(cutConnections("pool-cut"), 3);
    // Every handle's next statement works: the dead links are noticed and replaced.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store::insertUser(*handles[i], "u" + std::to_string(i), "x"), 1);
    EXPECT_EQ(store::findUsers(*handles[0], "u2").size(), 1u);
    EXPECT_LE(connectionsOf("pool-cut"), 3);
}

TEST_P(PostgresPoolTest, AStatementOnALinkCutUnderItsLeaseFailsAndTheNextOneReconnects) {
    auto pool = std::make_shared<ConnectionPool>(scratch().addressAs("lease-cut"), 1);
    Database db(pool);
    {
        auto lease = db.lease();
        store::insertUser(db, "before", "x");
        ASSERT_EQ(cutConnections("lease-cut"), 1);
        try {
            store::insertUser(db, "during", "x");
            ADD_FAILURE() << "a statement ran on a cut link";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::Unavailable) << e.what();
        }
    }
    EXPECT_EQ(store::insertUser(db, "after", "x"), 1);
    EXPECT_EQ(store::findUsers(db, "during").size(), 0u);
    EXPECT_EQ(store::findUsers(db, "before").size(), 1u);

    // Cut in the middle of a transaction: the statement fails, nothing of it stays.
    {
        store::Transaction t(db);
        store::insertUser(db, "in-transaction", "x");
        cutConnections("lease-cut");
        EXPECT_THROW(t.commit(), DatabaseError);
    }
    EXPECT_EQ(store::findUsers(db, "in-transaction").size(), 0u);
    EXPECT_EQ(store::insertUser(db, "later", "x"), 1);
}

// A port on the loopback address where nothing listens.
unsigned short closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(PostgresUnreachableTest, ANoServerIsReportedLikeAMissingFileWithThePasswordMasked) {
    const std::string port = std::to_string(closedPort());
    const std::string uri = "postgresql://netdisk:s3cr%40t%20pw@127.0.0.1:" + port + "/nd";
    Database db(uri);
    for (int attempt = 0; attempt < 2; ++attempt) {  // each statement tries again, and fails the same way
        try {
            store::findUsers(db, "alice");
            ADD_FAILURE() << "a statement ran without a server";
        } catch (const DatabaseError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.kind(), DatabaseError::Kind::Unavailable) << what;
            EXPECT_NE(what.find("postgresql://netdisk:***@127.0.0.1:" + port + "/nd"), std::string::npos) << what;
            EXPECT_NE(what.find("refused"), std::string::npos) << what;
            for (const char* secret : {"s3cr", "%40t", "@t pw"}) EXPECT_EQ(what.find(secret), std::string::npos) << what;
        }
    }
    db.tryOpen();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.open(), DatabaseError);
    EXPECT_THROW(Database::createIfMissing(uri), DatabaseError);
}

// A real restart: a cluster of the test's own (the scratch script's), stopped and started again
// under a pool whose connections sit idle. While it is down a statement fails as a missing file
// does; once it is back the next statement works without anyone reopening anything.
TEST(PostgresRestartTest, AfterTheServerRestartsTheNextStatementReconnects) {
    if (!store_test::testPostgres()) GTEST_SKIP() << "NETDISK_TEST_PG is not set";
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("netdisk-restart-" + std::to_string(rd()));
    const std::string script = std::string(NETDISK_SOURCE_DIR) + "/scripts/pg-scratch.sh";
    const std::string port = std::to_string(closedPort());
    auto run = [&](const std::string& args) {
        std::string out;
        FILE* p = ::popen((script + " " + args + " 2>/dev/null").c_str(), "r");
        if (!p) return std::pair{-1, out};
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int rc = ::pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return std::pair{rc, out};
    };
    const auto [started, uri] = run("start " + dir.string() + " " + port);
    ASSERT_EQ(started, 0) << uri;
    ASSERT_EQ(uri, "postgresql://netdisk@127.0.0.1:" + port + "/nd");
    {
        Database::createIfMissing(uri);
        auto pool = std::make_shared<ConnectionPool>(uri, 2);
        Database a(pool), b(pool);
        {
            auto la = a.lease(), lb = b.lease();  // two connections open, then idle
            store::insertUser(a, "before", "x");
        }
        ASSERT_EQ(pool->openCount(), 2u);

        ASSERT_EQ(run("stop " + dir.string()).first, 0);
        try {
            store::findUsers(a, "before");
            ADD_FAILURE() << "a statement ran while the server was down";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::Unavailable) << e.what();
        }
        ASSERT_EQ(run("start " + dir.string() + " " + port).first, 0);

        EXPECT_EQ(store::insertUser(a, "after", "x"), 1);
        EXPECT_EQ(store::findUsers(b, "before").size(), 1u);
        EXPECT_EQ(store::findUsers(b, "after").size(), 1u);
    }
    // The data may live outside DIR (run as root it is where the postgres user can reach it).
    run("drop " + dir.string());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(HashLimiterTest, AFewHashesRunAFewWaitTheirTurnAndTheRestAreRefusedAtOnce) {
    constexpr unsigned kConcurrent = 2, kQueued = 3;
    store::HashLimiter limiter(kConcurrent, kQueued);
    std::mutex m;
    std::condition_variable cv;
    unsigned running = 0, most = 0, done = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kConcurrent + kQueued; ++i) {
        threads.emplace_back([&] {
            limiter.run([&] {
                std::unique_lock lock(m);
                most = std::max(most, ++running);
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                --running;
                ++done;
            });
        });
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return running == kConcurrent; });
    }
    for (int i = 0; i < 30000 && limiter.waiting() < kQueued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(limiter.waiting(), kQueued);
    bool ran = false;
    EXPECT_THROW(limiter.run([&] { ran = true; }), store::HashesBusy) << "every turn taken and the queue full";
    EXPECT_FALSE(ran);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, kConcurrent);
    EXPECT_EQ(done, kConcurrent + kQueued) << "the queued ones had their turn";
    EXPECT_EQ(limiter.waiting(), 0u);
    // Turns given back are turns again.
    const std::string verifier = limiter.hashPassword("pw");
    EXPECT_TRUE(limiter.verifyPassword(verifier, "pw").ok);
    EXPECT_FALSE(limiter.verifyPassword(verifier, "other").ok);
}

}  // namespace
