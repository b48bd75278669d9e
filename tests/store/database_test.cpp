#include <soci/soci.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/tables.hpp"
#include "store/temp_dir.hpp"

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
    auto lease = db.lease();
    lease.sql() << "pragma journal_mode", soci::into(mode);
    lease.sql() << "pragma busy_timeout", soci::into(busy);
    lease.sql() << "pragma cache_size", soci::into(cache);
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(busy, 10000);
    EXPECT_EQ(cache, -64);
}

TEST_F(DatabaseTest, IdleConnectionsStaySmall) {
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
    constexpr int n = 20;
    std::vector<std::unique_ptr<Database>> sessions;
    const auto before = sqlite3_memory_used();
    for (int i = 0; i < n; ++i) {
        sessions.push_back(std::make_unique<Database>(file.string()));
        EXPECT_EQ(store::listFiles(*sessions.back(), "doc", store::Scope::Public, "").size(), 500u);
    }
    const auto perConnection = (sqlite3_memory_used() - before) / n;
    EXPECT_LT(perConnection, 200 * 1024) << "bytes of SQLite heap per idle connection";
}

TEST_F(DatabaseTest, ListingsReadTheirIndexInOrder) {
    const auto file = dir() / "db.mdb";
    Database::createIfMissing(file.string());
    Database::createIfMissing(file.string());  // a second run changes nothing
    Database db(file.string());
    for (const char* where : {"FIsShare = 1", "FOwner = 'u'"}) {
        std::string plan, detail;
        auto lease = db.lease();
        soci::rowset<soci::row> rs = lease.sql().prepare
                                     << "EXPLAIN QUERY PLAN SELECT * FROM tbFile WHERE FType = 'doc' AND " << where
                                     << " ORDER BY FDate DESC, FID DESC";
        for (const soci::row& r : rs) plan += r.get<std::string>(3) + "\n";
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST_F(DatabaseTest, NonDatabaseFileIsRefused) {
    const auto file = dir() / "db.mdb";
    { std::ofstream(file) << "this is not a database, just some text long enough to be a header......"; }
    Database db(file.string());
    EXPECT_THROW(db.open(), DatabaseError);
    EXPECT_FALSE(db.isOpen());
}

}  // namespace
