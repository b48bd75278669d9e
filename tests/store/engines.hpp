#pragma once
// The store's tests run on both engines: a fresh SQLite file in the test's folder, or a fresh
// schema of the PostgreSQL server that NETDISK_TEST_PG names (a postgresql:// URI; `./netdisk
// test` starts a scratch one). Without it the PostgreSQL cases skip, unless CI=true, where a
// missing server fails them.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "store/database.hpp"
#include "store/temp_dir.hpp"
#include "store/test_server.hpp"

namespace store_test {

enum class Engine { Sqlite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

// The server's URI, or nothing (and the test skipped or failed) when there is none.
inline std::optional<std::string> testPostgres() { return testServer("NETDISK_TEST_PG", "PostgreSQL server"); }

// A URI with one more query parameter.
inline std::string withParam(const std::string& uri, const std::string& param) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + param;
}

// A database of the test's own with the tables made: a file, or a schema dropped at the end.
class ScratchDatabase {
public:
    ScratchDatabase(Engine engine, const std::filesystem::path& dir, const std::string& serverUri = {}) {
        if (engine == Engine::Sqlite) {
            address_ = (dir / "db.mdb").string();
        } else {
            std::random_device rd;
            schema_ = "t" + std::to_string(rd()) + std::to_string(rd());
            server_ = serverUri;
            store::Database(server_).run([&](soci::session& s) { s << "CREATE SCHEMA " + schema_; });
            // Every connection to the address works in the schema alone.
            address_ = withParam(server_, "options=-c%20search_path%3D" + schema_);
        }
        store::Database::createIfMissing(address_);
    }
    ~ScratchDatabase() {
        if (schema_.empty()) return;
        try {
            store::Database(server_).run([&](soci::session& s) { s << "DROP SCHEMA " + schema_ + " CASCADE"; });
        } catch (const std::exception& e) {
            ADD_FAILURE() << "dropping the schema: " << e.what();
        }
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& address() const { return address_; }
    // The same database seen as another client (for PostgreSQL, with its own application name).
    std::string addressAs(const std::string& application) const {
        return schema_.empty() ? address_ : withParam(address_, "application_name=" + application);
    }
    const std::string& schema() const { return schema_; }

private:
    std::string server_, schema_, address_;
};

// A test run once per engine, with its database ready in SetUp.
class EngineTest : public TempDirTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::string server;
        if (postgres()) {
            const auto uri = testPostgres();
            if (!uri) GTEST_SKIP() << "NETDISK_TEST_PG is not set";
            server = *uri;
        }
        scratch_.emplace(GetParam(), dir(), server);
    }
    void TearDown() override {
        scratch_.reset();
        TempDirTest::TearDown();
    }
    bool postgres() const { return GetParam() == Engine::Postgres; }
    const std::string& address() const { return scratch_->address(); }
    const ScratchDatabase& scratch() const { return *scratch_; }

    // A trigger that makes every `event` (UPDATE or DELETE) on tbFile fail while `when` holds
    // for the old row (written with OLD.).
    void failOn(store::Database& db, const std::string& event, const std::string& when = "TRUE") {
        auto lease = db.lease();
        if (postgres()) {
            lease.sql() << "CREATE FUNCTION fFail() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$ BEGIN RAISE EXCEPTION 'locked'; END $$";
            lease.sql() << "CREATE TRIGGER tFail BEFORE " + event + " ON tbFile FOR EACH ROW WHEN (" + when +
                               ") EXECUTE FUNCTION fFail()";
        } else {
            lease.sql() << "CREATE TRIGGER tFail BEFORE " + event + " ON tbFile WHEN " + when +
                               " BEGIN SELECT RAISE(ABORT, 'locked'); END";
        }
    }
    void dropFailure(store::Database& db) {
        auto lease = db.lease();
        lease.sql() << (postgres() ? "DROP TRIGGER tFail ON tbFile" : "DROP TRIGGER tFail");
    }

private:
    std::optional<ScratchDatabase> scratch_;
};

#define NETDISK_BOTH_ENGINES(Suite)                                                                               \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                      \
                             ::testing::Values(store_test::Engine::Sqlite, store_test::Engine::Postgres),         \
                             store_test::engineName)

}  // namespace store_test
