// The file rules on both engines: races between sessions, the order of a delete, the sweep of
// strays and the names that reach the database.
#include <fstream>
#include <set>
#include <sstream>

#include "app/FileAccess.hpp"
#include "app/FileRules.hpp"
#include "app/StraySweep.hpp"
#include "store/engines.hpp"
#include "store/folder_store.hpp"

namespace {

namespace fs = std::filesystem;
using store::Clock;

// The folder store, except that removals fail while `failRemovals` is set.
class FlakyStore final : public store::FileStore {
public:
    explicit FlakyStore(const fs::path& root) : folder_(root) {}
    bool failRemovals = false;
    store::FolderStore& folder() { return folder_; }

    std::unique_ptr<Writer> create(const std::string& t, const std::string& e) override { return folder_.create(t, e); }
    void checkRoom(std::uint64_t bytes) const override { folder_.checkRoom(bytes); }
    std::string moveIn(const fs::path& s, const std::string& t, const std::string& e, Clock::time_point at) override {
        return folder_.moveIn(s, t, e, at);
    }
    bool remove(const std::string& t, const std::string& r) override {
        // It throws before reaching the folder, so the file really stays on disk, as after a
        // failed removal.
        if (failRemovals) throw store::FileError("cannot remove " + t + "/" + r + ": Input/output error");
        return folder_.remove(t, r);
    }
    std::optional<store::StoredInfo> stat(const std::string& t, const std::string& r) override {
        return folder_.stat(t, r);
    }
    void list(const std::function<void(const store::StoredEntry&)>& v) override { folder_.list(v); }
    int sweepUnfinished(Clock::time_point before) override { return folder_.sweepUnfinished(before); }
    std::optional<fs::path> localPath(const std::string& t, const std::string& r) const override {
        return folder_.localPath(t, r);
    }
    std::unique_ptr<Reader> open(const std::string& t, const std::string& r, std::uint64_t o,
                                 std::optional<std::uint64_t> l) override {
        return folder_.open(t, r, o, l);
    }
    std::string shownName() const override { return folder_.shownName(); }

private:
    store::FolderStore folder_;
};

// What std::cerr receives while it lives.
class CapturedErrors {
public:
    // rdbuf installs the new buffer and returns the one it replaces, which old_ keeps. text_ must
    // be declared before old_, so that its buffer exists by then.
    CapturedErrors() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    // The old buffer goes back before text_ is destroyed; otherwise std::cerr would go on writing
    // into a dead buffer.
    ~CapturedErrors() { std::cerr.rdbuf(old_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

// Stands in for one server with several sessions: each call of session() adds a Session with its
// own Database, while pool, store and FileAccess are shared. The fixture's own db_ looks at the
// rows from outside those sessions.
class FileRulesTest : public store_test::EngineTest {
protected:
    // One user's session: its own handle to the database, the shared store and cache.
    struct Session {
        Session(std::shared_ptr<store::ConnectionPool> pool, store::FileStore& files, FileAccess& access)
            : db(std::move(pool)), rules(db, files, access) {}
        // db must stay ahead of rules, because members are built in this order and rules is built
        // from db.
        store::Database db;
        FileRules rules;
    };

    void SetUp() override {
        EngineTest::SetUp();
        // GoogleTest still calls TearDown after a skip; the pointers are then null and resetting
        // them does nothing.
        if (IsSkipped()) return;
        pool_ = std::make_shared<store::ConnectionPool>(address(), 4);
        store_ = std::make_unique<FlakyStore>(dir() / "files");
        access_ = std::make_unique<FileAccess>(pool_);
        db_ = std::make_unique<store::Database>(pool_);
    }
    void TearDown() override {
        // Taken down in reverse of SetUp: sessions were built on the store, the cache and the
        // pool, so they go first.
        sessions_.clear();
        db_.reset();
        access_.reset();
        store_.reset();
        pool_.reset();
        EngineTest::TearDown();
    }
    FileRules& session() {
        sessions_.push_back(std::make_unique<Session>(pool_, *store_, *access_));
        // Each Session lives behind a unique_ptr, so the reference returned stays good when a
        // later call makes the vector grow.
        return sessions_.back()->rules;
    }
    // An upload received into its stored file, not committed yet.
    FileRules::Upload received(const std::string& clientName, const std::string& bytes) {
        // Follows an upload up to its commit: a writer chosen by the client's file name takes the
        // bytes, then becomes an Upload. No row names the file until a test passes the result to
        // add or replace.
        std::shared_ptr<store::FileStore::Writer> writer = FileRules::writerFor(*store_, clientName);
        writer->append(bytes.data(), bytes.size());
        auto u = FileRules::received(std::move(writer), clientName);
        u.completedAt = Clock::now();
        return u;
    }
    std::vector<store::FileRow> rowsOf(const std::string& title) {
        // Finds only alice's rows of size 4, so contents looked up this way must be four bytes
        // long, like "old!" or "new1".
        return store::findDuplicates(*db_, title, "4", "alice");
    }
    // Keys have the same type/resName form as in namedByRows, so comparing the two sets shows at
    // once a file without a row or a row without its file.
    std::set<std::string> storedFiles() {
        std::set<std::string> keys;
        store_->list([&](const store::StoredEntry& e) { keys.insert(e.type + "/" + e.resName); });
        return keys;
    }
    std::set<std::string> namedByRows() {
        std::set<std::string> keys;
        for (const auto& [t, r] : store::storedKeys(*db_)) keys.insert(t + "/" + r);
        return keys;
    }
    std::string bytesOf(const store::FileRow& row) {
        // Reads the file that this copy of the row names, so a stale copy leads to the old name. A
        // file that cannot be opened gives an empty string.
        std::ifstream in(store_->folder().path(row.type, row.resName), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void makeOld(const fs::path& p, std::chrono::hours age) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    }

    std::shared_ptr<store::ConnectionPool> pool_;
    std::unique_ptr<FlakyStore> store_;
    std::unique_ptr<FileAccess> access_;
    std::unique_ptr<store::Database> db_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

NETDISK_BOTH_ENGINES(FileRulesTest);

// Nothing here runs in parallel. A race is played out by handing one session rows read before the
// other session changed them.
TEST_P(FileRulesTest, RacesBetweenSessionsLeaveNoStoredFileWithoutARowNorARowWithoutItsFile) {
    FileRules& one = session();
    FileRules& two = session();
    one.add(received("plan.pdf", "old!"), "alice");
    const std::vector<store::FileRow> asked = rowsOf("plan.pdf");  // both sessions' stale copy
    ASSERT_EQ(asked.size(), 1u);

    // Two replaces of one file: the first stands, the second's new file goes.
    EXPECT_EQ(one.replace(received("plan.pdf", "new1"), asked, "alice").outcome,
              FileRules::Replaced::Outcome::Replaced);
    // asked still names the stored file of "old!", which the first replace has already exchanged,
    // so this one must not overwrite "new1".
    EXPECT_EQ(two.replace(received("plan.pdf", "new2"), asked, "alice").outcome,
              FileRules::Replaced::Outcome::Superseded);
    auto rows = rowsOf("plan.pdf");
    ASSERT_EQ(rows.size(), 1u);
    // A replace keeps the row and its id and only points it at another stored file.
    EXPECT_EQ(rows[0].id, asked[0].id);
    EXPECT_EQ(bytesOf(rows[0]), "new1");
    // Equality here means that the files of both "old!" and "new2" are gone.
    EXPECT_EQ(storedFiles(), namedByRows());

    // A delete asked about the row before a replace re-pointed it takes the row and its new file.
    const std::vector<store::FileRow> beforeReplace = rowsOf("plan.pdf");
    EXPECT_EQ(two.replace(received("plan.pdf", "new3"), beforeReplace, "alice").outcome,
              FileRules::Replaced::Outcome::Replaced);
    // beforeReplace[0] names the file of "new1", already replaced. The delete has to go by what
    // the row says now, or the file of "new3" would be left without a row.
    EXPECT_TRUE(one.remove(beforeReplace[0]));
    EXPECT_TRUE(rowsOf("plan.pdf").empty());
    EXPECT_TRUE(storedFiles().empty()) << "the file the row named when it was deleted went with it";
    EXPECT_FALSE(one.remove(beforeReplace[0])) << "gone already";

    // A replace asked about a row deleted meanwhile adds the upload as a new row.
    two.add(received("plan.pdf", "once"), "alice");
    const auto again = rowsOf("plan.pdf");
    EXPECT_TRUE(one.remove(again[0]));
    // again[0] has been deleted, so there is no row to re-point; the upload is kept under a new
    // row, whose id comes back in added.row.
    const auto added = two.replace(received("plan.pdf", "last"), again, "alice");
    EXPECT_EQ(added.outcome, FileRules::Replaced::Outcome::Added);
    rows = rowsOf("plan.pdf");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, added.row.id);
    EXPECT_EQ(bytesOf(rows[0]), "last");
    EXPECT_EQ(storedFiles(), namedByRows());
}

TEST_P(FileRulesTest, ADeleteCommitsBeforeItsFileGoesAndAFileLeftBehindIsLoggedAndSwept) {
    FileRules& rules = session();
    const auto row = rules.add(received("a.txt", "abcd"), "alice");
    // The row cannot go: the file stays.
    failOn(*db_, "DELETE");
    // The refused DELETE must stop the removal before the file is touched, or the surviving row
    // would name nothing.
    EXPECT_THROW(rules.remove(row), store::DatabaseError);
    EXPECT_EQ(rowsOf("a.txt").size(), 1u);
    EXPECT_EQ(bytesOf(row), "abcd");
    dropFailure(*db_);
    // The file cannot go once the row has: the row stays deleted, the file is logged and left.
    store_->failRemovals = true;
    {
        CapturedErrors errors;
        // The result tells whether the row went, so it is true even though the file could not be
        // removed.
        EXPECT_TRUE(rules.remove(row));
        EXPECT_NE(errors.text().find("left for the sweep"), std::string::npos) << errors.text();
    }
    store_->failRemovals = false;
    EXPECT_TRUE(rowsOf("a.txt").empty());
    EXPECT_EQ(storedFiles(), std::set<std::string>{"doc/" + row.resName});
    // The sweep takes it once it is past the grace.
    StraySweep sweep(pool_, *store_, {std::chrono::seconds(0), std::chrono::hours(24)});
    CapturedErrors errors;
    // The file was written moments ago and still has to go: with a grace of zero seconds, a round
    // dated one second ahead finds it old enough. Under the 24 hours it would stay.
    const auto swept = sweep.round(Clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->stored, 1);
    EXPECT_TRUE(storedFiles().empty());
    EXPECT_NE(errors.text().find("doc/" + row.resName), std::string::npos) << errors.text();
}

TEST_P(FileRulesTest, TheSweepTakesOnlyOldStraysAndRunsOnOneServerAtATime) {
    FileRules& rules = session();
    const auto named = rules.add(received("kept.txt", "kept"), "alice");
    const fs::path root = store_->folder().root();
    // Three hours is older than the two-hour stray that gets swept, so only its row can save this
    // file.
    makeOld(root / "doc" / named.resName, std::chrono::hours(3));
    struct File {
        fs::path path;
        std::chrono::hours age;
        bool swept;
    };
    const File files[] = {
        {root / "doc" / "20190718104525123.txt", std::chrono::hours(2), true},     // no row, past the grace
        {root / "pic" / "20190718104525124.png", std::chrono::hours(0), false},    // no row, within it
        {root / "doc" / ".tmp-k9v2a0b1c3d4", std::chrono::hours(25), true},        // a write cut short
        {root / "doc" / ".tmp-inprogress01", std::chrono::hours(2), false},        // a write going on
    };
    for (const File& f : files) {
        fs::create_directories(f.path.parent_path());
        std::ofstream(f.path) << "x";
        // The age is set after the write, because writing sets the modification time to the
        // present. The temporary stream has already closed by the end of its own statement.
        makeOld(f.path, f.age);
    }
    StraySweep sweep(pool_, *store_, {});
    {
        // Another server sweeping now keeps this one out (PostgreSQL; SQLite has one server).
        store::Database other(scratch().addressAs("other-server"));
        store::ExclusiveJob job(other, StraySweep::kJob);
        ASSERT_TRUE(job.held());
        if (postgres()) {
            EXPECT_FALSE(sweep.round(Clock::now())) << "another server is sweeping";
            for (const File& f : files) EXPECT_TRUE(fs::exists(f.path)) << f.path;
        } else {
            // On SQLite the job is held twice at once, by other and by db_, so it shuts nobody out
            // there.
            store::ExclusiveJob second(*db_, StraySweep::kJob);
            EXPECT_TRUE(second.held()) << "one server alone uses a SQLite file";
        }
    }
    CapturedErrors errors;
    // job and other ended with the block above, so on PostgreSQL this round can now get the job
    // that was refused before.
    const auto swept = sweep.round(Clock::now());
    ASSERT_TRUE(swept);
    // One of the two strays and one of the two temporary files are past their age; the other two
    // and the named file stay.
    EXPECT_EQ(swept->stored, 1);
    EXPECT_EQ(swept->unfinished, 1);
    for (const File& f : files) EXPECT_EQ(fs::exists(f.path), !f.swept) << f.path;
    EXPECT_TRUE(fs::exists(root / "doc" / named.resName)) << "a row names it";
    EXPECT_NE(errors.text().find("swept 1 stored files no row names and 1 temporary files"), std::string::npos)
        << errors.text();
}

TEST_P(FileRulesTest, NamesReachTheDatabaseAsValidUtf8AndStoredNamesFitTheFileSystem) {
    FileRules& rules = session();
    struct Case {
        std::string clientName, title, storedExtension;
    };
    // A stored name has 17 characters before its extension and may take 255 bytes. That leaves
    // 238: the dot and 237 of these 240 letters.
    const std::string longExt(240, 'a');
    const std::string wideExt = [] {
        std::string s;
        // The extension comes to 400 bytes. After 17 characters and the dot, 237 bytes are left,
        // but the cut must not split a character, so 236 bytes or 118 whole letters remain and the
        // name has 254.
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // é, two bytes each
        return s;
    }();
    // Each invalid byte becomes one replacement character of its own, so the two bytes after
    // "half" give two. Titles keep their case and full length; only the stored extension is
    // lowered and cut. The literals are split before "bad" because b, a and d are hex digits and
    // would be read as part of the escape.
    const Case cases[] = {
        {"\xFF\xFE" "bad.txt", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad.txt", ".txt"},
        {"half\xE5\x90.TXT", "half\xEF\xBF\xBD\xEF\xBF\xBD.TXT", ".txt"},
        {"long." + longExt, "long." + longExt, "." + std::string(237, 'a')},
        {"wide." + wideExt, "wide." + wideExt, "." + wideExt.substr(0, 236)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto row = rules.add(received(c.clientName, "abcd"), "alice");
        EXPECT_EQ(row.titleName, c.title);
        // The part skipped is as long as 20190718104525123, the 17 digits ahead of the extension
        // in a stored name.
        EXPECT_EQ(row.resName.substr(17), c.storedExtension);
        EXPECT_LE(row.resName.size(), 255u);
        const auto found = rowsOf(c.title);
        // Searching with the expected title shows that the database holds the repaired text, not
        // just that add returned it.
        ASSERT_EQ(found.size(), 1u) << "the title is found again as it was written";
        EXPECT_EQ(found[0].resName, row.resName);
        EXPECT_EQ(bytesOf(found[0]), "abcd");
    }
}

}  // namespace
