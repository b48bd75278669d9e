// Who may fetch a stored file, and how long what the files folder learnt of its rows is trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "app/FileAccess.hpp"
#include "store/tables.hpp"

namespace {

// Runs FileAccess against a real database in a temporary folder, on a clock that stands still
// until a test moves now_. Rows go in through db_, a handle apart from the pool access_ reads
// through, so a row can change without FileAccess hearing of it. A test reports sign-ins and
// sign-outs by browser key, then asks allows about a path made of the row's type and stored name.
// Answers rest on remembered entries, so tests repeat a question, move the clock by kEntryLife, or
// use forget or Writing to tell a fresh read from a remembered one.
class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("netdisk-access-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "db.mdb").string();
        store::Database::createIfMissing(path_);
        db_ = std::make_unique<store::Database>(path_);
        access_ = makeAccess(path_);
    }
    void TearDown() override {
        // The pool and the handle go before the folder, since a database file still open can keep
        // its folder from being deleted on some platforms.
        access_.reset();
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<FileAccess> makeAccess(const std::string& path) {
        // The clock lambda reads now_ through the fixture on each call, so moving now_ ages the
        // entries of every FileAccess made here. now_ is declared before access_ and therefore
        // outlives it.
        return std::make_unique<FileAccess>(std::make_shared<store::ConnectionPool>(path, 2), [this] { return now_; });
    }
    std::int64_t addFile(const std::string& resName, const std::string& owner, bool shared) {
        store::FileRow r;
        r.titleName = resName;
        r.resName = resName;
        // The type is fixed, so a row added as "s.txt" is fetched as "doc/s.txt".
        r.type = "doc";
        r.owner = owner;
        r.isShare = shared;
        return store::insertFile(*db_, r);
    }

    std::filesystem::path dir_;
    std::string path_;
    std::unique_ptr<store::Database> db_;
    FileAccess::Clock::time_point now_{};
    std::unique_ptr<FileAccess> access_;
};

TEST_F(FileAccessTest, SharedGoesToAnyonePrivateOnlyToTheOwnersSignedInBrowser) {
    addFile("shared.txt", "alice", true);
    addFile("private.txt", "alice", false);
    addFile("both.txt", "alice", false);
    addFile("both.txt", "bob", true);  // two rows on one stored file: one shared row lets it go
    access_->signedIn("alice-browser", "alice");
    access_->signedIn("bob-browser", "bob");
    access_->signedIn("left-browser", "alice");
    access_->signedOut("left-browser", "alice");
    struct Case {
        const char* relative;
        const char* key;
        bool allowed;
    };
    const Case cases[] = {
        {"doc/shared.txt", "", true},
        {"doc/shared.txt", "bob-browser", true},
        {"doc/private.txt", "alice-browser", true},
        {"doc/private.txt", "bob-browser", false},
        {"doc/private.txt", "left-browser", false},   // signed out again
        {"doc/private.txt", "", false},               // no cookie
        {"doc/private.txt", "made-up", false},
        {"doc/both.txt", "", true},
        {"doc/missing.txt", "alice-browser", false},  // no row
        {"pic/private.txt", "alice-browser", false},  // the row is of another category
        {"private.txt", "alice-browser", false},      // no category
        {"doc/x/private.txt", "alice-browser", false},
    };
    // now_ does not move between the passes, so no entry grows old and the second pass must repeat
    // every answer, refusals included.
    for (int pass = 0; pass < 2; ++pass)  // read from the database, then from what was learnt
        for (const Case& c : cases) EXPECT_EQ(access_->allows(c.relative, c.key), c.allowed) << c.relative << " for " << c.key << ", pass " << pass;
}

TEST_F(FileAccessTest, ABrowserSignedInTwiceKeepsItsRightUntilBothSignOut) {
    addFile("private.txt", "alice", false);
    access_->signedIn("k", "alice");
    // Sign-ins are counted per browser and user: two in and one out leaves one, which still opens
    // the file, and the second sign-out takes the right away.
    access_->signedIn("k", "alice");
    access_->signedOut("k", "alice");
    EXPECT_TRUE(access_->allows("doc/private.txt", "k"));
    access_->signedOut("k", "alice");
    EXPECT_FALSE(access_->allows("doc/private.txt", "k"));
}

TEST_F(FileAccessTest, WithoutTheDatabaseEveryStoredFileIsPrivate) {
    // Nothing creates gone.mdb, so the rows cannot be read; the answer then has to be a refusal,
    // even for a signed-in browser.
    auto access = makeAccess((dir_ / "gone.mdb").string());
    access->signedIn("k", "alice");
    EXPECT_FALSE(access->allows("doc/shared.txt", "k"));
    EXPECT_FALSE(access->allows("doc/shared.txt", ""));
    EXPECT_EQ(access->cachedCount(), 0u) << "a failed read is not remembered";
}

TEST_F(FileAccessTest, FromMemoryAnswersOnlyWhatAFreshEntryOrThePathAlreadySays) {
    addFile("p.txt", "alice", false);
    access_->signedIn("kA", "alice");
    // nullopt means memory cannot decide and the database must be asked; it is neither a yes nor a
    // no.
    EXPECT_EQ(access_->allowsFromMemory("doc/p.txt", "kA"), std::nullopt) << "nothing read yet";
    EXPECT_EQ(access_->allowsFromMemory("doc/a/p.txt", "kA"), std::optional<bool>(false)) << "no stored file";
    EXPECT_TRUE(access_->allows("doc/p.txt", "kA"));
    EXPECT_EQ(access_->allowsFromMemory("doc/p.txt", "kA"), std::optional<bool>(true));
    // The entry was read for kA's fetch, yet it answers for kB too: it holds what the row says,
    // not one browser's verdict.
    EXPECT_EQ(access_->allowsFromMemory("doc/p.txt", "kB"), std::optional<bool>(false)) << "another browser";
    // An entry exactly kEntryLife old already counts as expired.
    now_ += FileAccess::kEntryLife;
    EXPECT_EQ(access_->allowsFromMemory("doc/p.txt", "kA"), std::nullopt) << "an old entry is read anew";
    EXPECT_TRUE(access_->allows("doc/p.txt", "kA"));
    access_->forget("doc", "p.txt");
    EXPECT_EQ(access_->allowsFromMemory("doc/p.txt", "kA"), std::nullopt) << "a write forgets it";
}

TEST_F(FileAccessTest, AnotherWritersChangeCountsWithinTheEntryLifeAForgottenFileAtOnce) {
    const auto id = addFile("s.txt", "alice", true);
    EXPECT_TRUE(access_->allows("doc/s.txt", ""));
    store::setShare(*db_, id, false);  // as another server would, without telling this one
    now_ += FileAccess::kEntryLife - std::chrono::milliseconds(1);
    EXPECT_TRUE(access_->allows("doc/s.txt", "")) << "still within the entry's life";
    // The two steps add up to exactly kEntryLife: one millisecond earlier the old answer still
    // held.
    now_ += std::chrono::milliseconds(1);
    EXPECT_FALSE(access_->allows("doc/s.txt", "")) << "read anew once the entry is old";

    store::setShare(*db_, id, true);
    access_->forget("doc", "s.txt");  // as this process's own write does
    EXPECT_TRUE(access_->allows("doc/s.txt", ""));
    {
        // The row changes inside the lifetime of writing. The clock stands still, so only the end
        // of this block can explain the next fetch seeing the new row.
        FileAccess::Writing writing(*access_, "doc", "s.txt");
        store::setShare(*db_, id, false);
    }
    EXPECT_FALSE(access_->allows("doc/s.txt", "")) << "withdrawn on the very next fetch";
    // A name refused for want of a row is let through as soon as this process adds its row.
    EXPECT_FALSE(access_->allows("doc/new.txt", ""));
    {
        // The refusal just before left an entry saying there is no row, which would otherwise last
        // for kEntryLife.
        FileAccess::Writing writing(*access_, "doc", "new.txt");
        addFile("new.txt", "bob", true);
    }
    EXPECT_TRUE(access_->allows("doc/new.txt", ""));
}

TEST_F(FileAccessTest, TheCacheKeepsAtMostItsBound) {
    // None of these names has a row, and each refusal is remembered, so guesses alone fill the
    // cache and the last 50 must push others out.
    for (std::size_t i = 0; i < FileAccess::kMaxEntries + 50; ++i) {
        EXPECT_FALSE(access_->allows("doc/guess" + std::to_string(i), ""));
        if (i % 1000 == 0) now_ += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(access_->cachedCount(), FileAccess::kMaxEntries);
    // The stale go first once the bound is reached.
    now_ += FileAccess::kEntryLife;
    addFile("late.txt", "alice", true);
    EXPECT_TRUE(access_->allows("doc/late.txt", ""));
    // Every guess is at least kEntryLife old by now, so making room drops them all and only
    // late.txt remains.
    EXPECT_EQ(access_->cachedCount(), 1u);
}

TEST_F(FileAccessTest, ConcurrentFetchesSignInsAndWritesKeepTheRule) {
    addFile("shared.txt", "alice", true);
    addFile("private.txt", "alice", false);
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (!access_->allows("doc/shared.txt", "")) ++wrong;
                if (access_->allows("doc/private.txt", "stranger")) ++wrong;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop && i < 2000; ++i) {
            // The keys run from k0 to k6 and never include "stranger", and forget changes no row,
            // so both answers the readers check stay fixed throughout.
            access_->signedIn("k" + std::to_string(i % 7), "alice");
            access_->forget("doc", i % 2 ? "shared.txt" : "private.txt");
            access_->signedOut("k" + std::to_string(i % 7), "alice");
        }
    });
    // Only the four readers are joined here; the writer at index 4 runs on until stop is set or
    // its 2000 rounds are done.
    for (int t = 0; t < 4; ++t) threads[static_cast<std::size_t>(t)].join();
    stop = true;
    // Destroying a jthread joins it, so the writer has ended before the locals it captured go
    // away.
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
