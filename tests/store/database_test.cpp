#include <soci/soci.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/engines.hpp"
#include "store/tables.hpp"

namespace {

using store::Database;
using store::DatabaseError;

class DatabaseTest : public store_test::TempDirTest {};

TEST_F(DatabaseTest, MissingFileIsRefusedAndNotCreatedThenReconnects) {
    const auto file = dir() / "db.mdb";
    Database db(file.string());
    EXPECT_THROW(db.open(), DatabaseError);
    db.tryOpen();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.lease(), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::is_empty(dir())) << "nothing may be created, not even a file named file:...";

    Database::createIfMissing(file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_NO_THROW(store::listFiles(db, "doc", store::Scope::Public, ""));  // the statement reopens
    EXPECT_TRUE(db.isOpen());
}

TEST_F(DatabaseTest, PathWithUriCharactersOpensTheRightFile) {
    const auto sub = dir() / "a b?c#d%20e=f\"g";
    std::filesystem::create_directories(sub);
    const auto file = sub / "db ?#%.mdb";
    Database::createIfMissing(file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    Database db(file.string());
    db.open();
    EXPECT_EQ(store::insertUser(db, "alice", "x"), 1);
    Database again(file.string());
    EXPECT_EQ(store::findUsers(again, "alice").size(), 1u);
}

TEST_F(DatabaseTest, ConnectionSettings) {
    const auto file = dir() / "db.mdb";
    Database::createIfMissing(file.string());
    Database db(file.string());
    db.open();
    std::string mode;
    int busy = 0, cache = 0;
    long long mmap = -1;
    auto lease = db.lease();
    lease.sql() << "pragma journal_mode", soci::into(mode);
    lease.sql() << "pragma busy_timeout", soci::into(busy);
    lease.sql() << "pragma cache_size", soci::into(cache);
    lease.sql() << "pragma mmap_size", soci::into(mmap);
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(busy, 10000);
    EXPECT_EQ(cache, -1024);
    EXPECT_EQ(mmap, 0);
}

// A server's sessions share a pool of 8 connections: SQLite's memory follows the connections
// (a page cache of 1 MiB each at most), never the number of sessions reading through them.
TEST_F(DatabaseTest, SessionsReadingThroughThePoolCostNoMemoryOfTheirOwn) {
    const auto file = dir() / "db.mdb";
    Database::createIfMissing(file.string());
    {
        Database db(file.string());
        for (int i = 0; i < 500; ++i) {
            store::FileRow r;
            r.titleName = std::string(400, 't') + std::to_string(i);  // some 50 pages of rows
            r.date = "2019-07-18 10:00:00";
            r.type = "doc";
            r.owner = "alice";
            r.isShare = true;
            store::insertFile(db, r);
        }
    }
    auto pool = std::make_shared<store::ConnectionPool>(file.string(), 8);
    std::vector<std::unique_ptr<Database>> sessions;
    const auto before = sqlite3_memory_used();
    for (int round = 0; round < 25; ++round) {
        // Eight sessions at a time hold a connection each, as eight running statements would.
        std::vector<std::unique_ptr<Database::Lease>> leases;
        for (int i = 0; i < 8; ++i) {
            sessions.push_back(std::make_unique<Database>(pool));
            leases.push_back(std::make_unique<Database::Lease>(*sessions.back()));
            EXPECT_EQ(store::listFiles(*sessions.back(), "doc", store::Scope::Public, "").size(), 500u);
        }
    }
    EXPECT_EQ(pool->openCount(), 8u);
    const auto grown = sqlite3_memory_used() - before;
    EXPECT_LT(grown, 8 * (1024 + 512) * 1024) << "bytes of SQLite heap for 200 sessions on 8 connections";
}

class EngineDatabaseTest : public store_test::EngineTest {};

NETDISK_BOTH_ENGINES(EngineDatabaseTest);

TEST_P(EngineDatabaseTest, ListingsReadTheirIndexInOrder) {
    Database::createIfMissing(address());  // a second run changes nothing
    Database db(address());
    store::FileRow r;
    r.type = "doc";
    r.owner = "u";
    store::insertFile(db, r);
    auto lease = db.lease();
    // PostgreSQL would scan a table this small whole: only an index that gives the order counts.
    if (postgres()) lease.sql() << "SET enable_seqscan = off";
    for (const char* where : {"FIsShare = TRUE", "FOwner = 'u'"}) {
        std::string plan;
        const std::string query = std::string("SELECT * FROM tbFile WHERE FType = 'doc' AND ") + where +
                                  " ORDER BY FDate DESC, FID DESC";
        soci::rowset<soci::row> rs = lease.sql().prepare << (postgres() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") << query;
        for (const soci::row& row : rs) plan += row.get<std::string>(postgres() ? 0 : 3) + "\n";
        if (postgres()) {
            EXPECT_NE(plan.find("Index Scan Backward using ixfile"), std::string::npos) << plan;
            EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
        } else {
            EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
    }
}

TEST_P(EngineDatabaseTest, InstallationMakesEveryTableAndIsRepeatable) {
    Database::createIfMissing(address());
    Database db(address());
    for (const char* table : {"tbUser", "tbFile", "tbSignInFail", "tbRegAddr"}) {
        int rows = -1;
        db.run([&](soci::session& s) { s << std::string("SELECT COUNT(*) FROM ") + table, soci::into(rows); });
        EXPECT_EQ(rows, 0) << table;
    }
    // FID is given by the database, one after another.
    store::FileRow r;
    r.type = "doc";
    const auto first = store::insertFile(db, r);
    EXPECT_GT(first, 0);
    EXPECT_GT(store::insertFile(db, r), first);
}

TEST_F(DatabaseTest, NonDatabaseFileIsRefused) {
    const auto file = dir() / "db.mdb";
    { std::ofstream(file) << "this is not a database, just some text long enough to be a header......"; }
    Database db(file.string());
    EXPECT_THROW(db.open(), DatabaseError);
    EXPECT_FALSE(db.isOpen());
}

}  // namespace
