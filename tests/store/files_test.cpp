/*
 * Checks the store that keeps files in a folder, and the helpers that make its time stamps,
 * extensions and URLs. Most tests write a source file beside the store, move it in or write it
 * through a writer, and then look at the disk itself for the name, the bytes and any leftovers.
 * The move tests also hand the store a flush function of their own, which records what was flushed
 * in which order and can fail on request. Names come from a time stamp, so tests that need a clash
 * pass the same instant twice.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/folder_store.hpp"
#include "store/temp_dir.hpp"

namespace {

using namespace store;
namespace fs = std::filesystem;

// 2019-07-18 10:45:25.123 UTC
Clock::time_point fixedTime() {
    // A time_t holds whole seconds only, so the milliseconds are added apart.
    return Clock::from_time_t(1563446725) + std::chrono::milliseconds(123);
}

// Runs its tests with the process's time zone set to UTC, so the expected texts hold on a machine
// in any zone, and puts the old setting back afterwards.
class UtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned. hadTz_
        // keeps an unset TZ apart from an empty one, which the C library treats differently.
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take the new zone over.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(UtcTest, TimeTexts) {
    EXPECT_EQ(formatStamp(fixedTime()), "20190718104525123");
    EXPECT_EQ(formatDate(fixedTime()), "2019-07-18 10:45:25");
    // 7999 microseconds are 7.999 milliseconds, which are cut to 007 and not rounded up to 008.
    EXPECT_EQ(formatStamp(Clock::from_time_t(1563446725) + std::chrono::microseconds(7999)), "20190718104525007");
    EXPECT_EQ(formatDate(Clock::from_time_t(1563470000)), "2019-07-18 17:13:20");  // 24-hour clock
}

TEST(FilesTest, LowerExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Report.PDF", ".pdf"}, {"archive.tar.gz", ".gz"}, {"README", ""},  {"a.", "."},
        {".bashrc", ".bashrc"}, {"Song.Mp3", ".mp3"},      {"dir.v2/README", ""}, {"C:\\x.y\\Photo.JPG", ".jpg"},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(lowerExtension(name), ext) << name;
}

TEST(FilesTest, Url) {
    EXPECT_EQ(FileStore::url("doc", "20190718104525123.pdf"), "files/doc/20190718104525123.pdf");
    // A slash inside a part becomes %2F and so cannot add a path level; a bare # or ? would end
    // the path and start a fragment or a query.
    EXPECT_EQ(FileStore::url("d/c", "a b#?%.txt"), "files/d%2Fc/a%20b%23%3F%25.txt");
    // A character outside ASCII is escaped byte by byte, here three UTF-8 bytes, while ~, - and _
    // stay as they are.
    EXPECT_EQ(FileStore::url("doc", "\xE5\x90\x8D~-_"), "files/doc/%E5%90%8D~-_");
}

class FileStoreTest : public store_test::TempDirTest {
protected:
    // Writes a source file under src, next to the store's folder and not in it. The stream is a
    // temporary, so the file is closed and complete before the path is returned.
    fs::path source(const std::string& name, const std::string& bytes) {
        const fs::path p = dir() / "src" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sorted, since a directory iterator has no fixed order. Names that start with a dot are
    // included, so a forgotten temporary file shows up in the comparisons.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(folder)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(FileStoreTest, CtorCreatesRootWithParents) {
    FolderStore fsr(dir() / "a" / "b" / "files");
    EXPECT_TRUE(fs::is_directory(fsr.root()));
    EXPECT_EQ(fsr.path("doc", "x.pdf"), dir() / "a" / "b" / "files" / "doc" / "x.pdf");
}

TEST_F(FileStoreTest, TwoStoresAtOneInstantKeepBothFiles) {
    FolderStore store(dir() / "files");
    const std::string big(3 * 1024 * 1024 + 17, 'x');  // more than one copy buffer
    const fs::path a = source("a.bin", big), b = source("b.bin", "second");
    // Both threads store at this one instant and want the same stamp; the one that comes second
    // must move on by a millisecond.
    const auto t = Clock::now();
    std::string nameA, nameB;
    std::thread ta([&] { nameA = store.moveIn(a, "doc", ".bin", t); });
    std::thread tb([&] { nameB = store.moveIn(b, "doc", ".bin", t); });
    ta.join();
    tb.join();
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(names(dir() / "files" / "doc"), (std::vector<std::string>{std::min(nameA, nameB), std::max(nameA, nameB)}));
    EXPECT_EQ(read(store.path("doc", nameA)), big);
    EXPECT_EQ(read(store.path("doc", nameB)), "second");
    // Which thread wins is open, so the names are compared as smaller and larger. That works
    // because stamps have a fixed width and sort as text in time order: one ending in 123 comes
    // before one ending in 124.
    const std::string first = formatStamp(t) + ".bin", second = formatStamp(t + std::chrono::milliseconds(1)) + ".bin";
    EXPECT_EQ(std::min(nameA, nameB), first);
    EXPECT_EQ(std::max(nameA, nameB), second);
}

TEST_F(FileStoreTest, NoExtensionOrADotAloneFollowTheDigits) {
    FolderStore store(dir() / "files");
    for (const std::string ext : {"", "."}) {
        const std::string name = store.moveIn(source("README" + ext, "r" + ext), "other", ext, Clock::now());
        // The stamp has 17 digits, 14 for date and time and 3 for milliseconds, so a lone dot
        // gives a name of 18 characters.
        EXPECT_EQ(name.size(), 17u + ext.size());
        EXPECT_EQ(name.substr(17), ext);
        EXPECT_EQ(read(store.path("other", name)), "r" + ext);
    }
}

TEST_F(FileStoreTest, FailuresLeaveNothingBehind) {
    FolderStore store(dir() / "files");
    const fs::path ok = source("ok.txt", "x");
    struct Case {
        fs::path src;
        std::string type, ext;
    };
    const std::vector<Case> cases = {
        {dir() / "missing.txt", "doc", ".txt"},
        {dir() / "src", "doc", ".txt"},  // a folder
        {ok, "..", ".txt"},
        {ok, "doc", "/../../x"},
    };
    for (const auto& c : cases) {
        try {
            store.moveIn(c.src, c.type, c.ext, Clock::now());
            ADD_FAILURE() << "stored " << c.src << " as " << c.type << c.ext;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()), "") << c.src;
        }
        // The category folder may or may not exist, depending on how far the case got, and names()
        // would throw on a missing one.
        if (fs::exists(dir() / "files" / "doc")) {
            EXPECT_TRUE(names(dir() / "files" / "doc").empty()) << c.src;
        }
    }
    // A type of ".." would have put the file right here, next to the store's folder.
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"files", "src"}));
}

// A folder on another file system than the temp folder (where the store lies), if there is one.
std::optional<fs::path> otherFileSystem(const fs::path& than) {
    struct stat a {}, b {};
    // Different device numbers mean that a rename between the two folders cannot work and the
    // bytes have to be copied. If either folder cannot be examined, there is no second file system
    // to try.
    if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
    return fs::path("/dev/shm") / than.filename();
}

// One flushed descriptor, known by device and inode instead of by path, since a file may be
// renamed between its flush and the check.
struct Synced {
    dev_t dev;
    ino_t ino;
    bool folder;
    std::vector<std::string> names;  // of a folder, at the time it was flushed
};

// Adds a source file that can lie on another file system, and a flush function that logs each call
// in synced_, so that the order of flushes can be checked after the move.
class MoveInTest : public FileStoreTest {
protected:
    void TearDown() override {
        // This folder lies outside dir(), so it needs a removal of its own.
        if (other_) fs::remove_all(*other_);
        FileStoreTest::TearDown();
    }
    // The received file, on the store's file system or on another one.
    std::optional<fs::path> received(bool elsewhere, const std::string& bytes) {
        if (!elsewhere) return source("upload-1", bytes);
        other_ = otherFileSystem(dir());
        if (!other_) return std::nullopt;
        fs::create_directories(*other_);
        std::ofstream(*other_ / "upload-1", std::ios::binary) << bytes;
        return *other_ / "upload-1";
    }
    enum class Fail { None, Files, Folders };
    // Records what each flush was given; the flushes of files or of folders fail if asked.
    FolderStore::Sync recorder(Fail fail = Fail::None) {
        // Returns 0 for success or an errno value. The call is logged before the result is chosen,
        // so failed flushes are in synced_ too.
        return [this, fail](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            Synced s{st.st_dev, st.st_ino, S_ISDIR(st.st_mode), {}};
            // Lists the doc folder whichever folder is being flushed, so tests that use the
            // recorder store under "doc".
            if (s.folder) s.names = names(dir() / "files" / "doc");
            synced_.push_back(s);
            // Fail::None equals neither side of the choice, so then each flush succeeds.
            return fail == (s.folder ? Fail::Folders : Fail::Files) ? EIO : 0;
        };
    }
    std::optional<fs::path> other_;
    std::vector<Synced> synced_;
};

TEST_F(MoveInTest, TheFileIsMovedAndFlushedBeforeItsFolder) {
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "another file system" : "the same file system");
        synced_.clear();
        // The second pass needs an empty store, or the first pass's file would still be in doc
        // when its names are compared.
        fs::remove_all(dir() / "files");
        const auto src = received(elsewhere, "payload");
        if (!src) {
            std::cout << "no second file system here: the copy across file systems is not tried\n";
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::stat(src->c_str(), &before), 0);
        FolderStore store(dir() / "files", recorder());
        const std::string name = store.moveIn(*src, "doc", ".txt", Clock::now());
        const fs::path stored = store.path("doc", name);
        EXPECT_EQ(read(stored), "payload");
        EXPECT_FALSE(fs::exists(*src)) << "nothing stays in the session's folder";
        EXPECT_EQ(names(dir() / "files" / "doc"), std::vector<std::string>{name}) << "no temporary name is left";
        struct stat after {}, folder {};
        ASSERT_EQ(::stat(stored.c_str(), &after), 0);
        ASSERT_EQ(::stat((dir() / "files" / "doc").c_str(), &folder), 0);
        EXPECT_EQ(after.st_mode & 0777, 0644u);
        // A rename keeps the inode, while a copy to another file system has to make a new one, so
        // this holds for the first pass only.
        if (!elsewhere) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "moved, not copied";
        }
        ASSERT_GE(synced_.size(), 2u);
        const Synced& last = synced_.back();
        EXPECT_TRUE(last.folder && last.dev == folder.st_dev && last.ino == folder.st_ino) << "the folder last";
        EXPECT_EQ(last.names, std::vector<std::string>{name}) << "flushed once the name is in it";
        // The search stops short of the last entry, the folder's flush, so a match proves that the
        // file was flushed earlier. It looks for the stored file's inode; after a copy, a flush of
        // the source alone would not count.
        const bool fileFlushed = std::any_of(synced_.begin(), synced_.end() - 1, [&](const Synced& s) {
            return !s.folder && s.dev == after.st_dev && s.ino == after.st_ino;
        });
        EXPECT_TRUE(fileFlushed) << "the stored bytes are flushed before the folder";
    }
}

TEST_F(MoveInTest, AFailingFlushLeavesNothingStoredAndTheReceivedFileInPlace) {
    for (bool elsewhere : {false, true}) {
        for (Fail fail : {Fail::Files, Fail::Folders}) {
            SCOPED_TRACE(std::string(elsewhere ? "another file system, " : "the same file system, ") +
                         (fail == Fail::Files ? "the file's flush fails" : "the folder's flush fails"));
            synced_.clear();
            const auto src = received(elsewhere, "payload");
            if (!src) continue;
            FolderStore store(dir() / "files", recorder(fail));
            EXPECT_THROW(store.moveIn(*src, "doc", ".txt", Clock::now()), FileError);
            // This must hold for the folder's flush too, which the test above expects once the
            // name is already in place: the name has to be taken back and the source has to be
            // there again.
            EXPECT_TRUE(names(dir() / "files" / "doc").empty());
            EXPECT_EQ(read(*src), "payload");
        }
    }
}

TEST_F(FileStoreTest, RemoveTellsAMissingFileFromOneThatCannotGo) {
    FolderStore store(dir() / "files");
    const std::string name = store.moveIn(source("a.txt", "a"), "doc", ".txt", Clock::now());
    EXPECT_TRUE(store.remove("doc", name));
    EXPECT_FALSE(fs::exists(store.path("doc", name)));
    EXPECT_FALSE(store.remove("doc", name));
    EXPECT_FALSE(store.remove("music", name)) << "no category folder either";
    // A folder with something in it can be removed neither as a file nor as an empty folder, so
    // the removal has to fail and not report a missing file.
    fs::create_directories(store.path("doc", "20190718104525123.txt") / "inside");
    EXPECT_THROW(store.remove("doc", "20190718104525123.txt"), FileError);
    EXPECT_TRUE(fs::is_directory(store.path("doc", "20190718104525123.txt")));
    // An empty name would mean the category folder itself, and so would an empty type with the
    // name "doc".
    for (const auto& [type, res] : std::vector<std::pair<std::string, std::string>>{
             {"..", "x"}, {"doc", ".."}, {"doc", ""}, {"doc", "../x"}, {"", "doc"}})
        EXPECT_THROW(store.remove(type, res), FileError) << type << "/" << res;
}

TEST_F(FileStoreTest, SweepRemovesOnlyWhatAStoreCutShortLeftBeforeTheTime) {
    FolderStore store(dir() / "files");
    const std::string kept = store.moveIn(source("a.txt", "a"), "doc", ".txt", Clock::now());
    // last_write_time takes the file system's clock, not the store's Clock. Two hours is well
    // before the sweep's limit of one hour.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const fs::path& p : {dir() / "files" / "doc" / ".tmp-abc123", dir() / "files" / "other" / ".tmp-x"}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "half";
        fs::last_write_time(p, old);
    }
    // The stored file is made just as old, so it can survive only because of its name; .tmp-fresh
    // survives only because of its age.
    fs::last_write_time(store.path("doc", kept), old);
    std::ofstream(dir() / "files" / "doc" / ".tmp-fresh") << "being written";
    EXPECT_EQ(store.sweepUnfinished(Clock::now() - std::chrono::hours(1)), 2);
    EXPECT_EQ(names(dir() / "files" / "doc"), (std::vector<std::string>{".tmp-fresh", kept}));
    EXPECT_TRUE(names(dir() / "files" / "other").empty());
}

TEST_F(FileStoreTest, AWriterCommitsUnderAFreeNameOrLeavesNothing) {
    FolderStore store(dir() / "files");
    const auto t = Clock::now();
    const std::string taken = store.moveIn(source("a.txt", "first"), "doc", ".txt", t);
    {
        auto w = store.create("doc", ".txt");
        w->append("hello ", 6);
        w->append("world", 5);
        EXPECT_EQ(w->size(), 11u);
        const std::string name = w->commit(t);
        EXPECT_EQ(name, formatStamp(t + std::chrono::milliseconds(1)) + ".txt") << "the next free millisecond";
        EXPECT_EQ(read(store.path("doc", name)), "hello world");
        EXPECT_THROW(w->commit(t), FileError) << "a writer commits once";
    }
    {
        auto w = store.create("doc", ".txt");
        w->append("dropped", 7);
    }  // destroyed uncommitted
    EXPECT_EQ(names(dir() / "files" / "doc").size(), 2u) << "an aborted writer leaves nothing";
    // A failing flush at the commit leaves nothing either.
    FolderStore failing(dir() / "files", [](int) { return EIO; });
    auto w = failing.create("doc", ".txt");
    w->append("x", 1);
    EXPECT_THROW(w->commit(Clock::now()), FileError);
    // The writer is destroyed before the count, so whatever its destructor clears away is gone by
    // then.
    w.reset();
    EXPECT_EQ(names(dir() / "files" / "doc").size(), 2u);
    EXPECT_THROW(store.create("..", ".txt"), FileError);
    EXPECT_THROW(store.create("doc", "/x"), FileError);
    EXPECT_EQ(read(store.path("doc", taken)), "first");
}

TEST_F(FileStoreTest, StatListAndReadSeeStoredFilesOnly) {
    FolderStore store(dir() / "files");
    const std::string a = store.moveIn(source("a.txt", "0123456789"), "doc", ".txt", Clock::now());
    const std::string b = store.moveIn(source("b.mp3", "xyz"), "music", ".mp3", Clock::now());
    std::ofstream(dir() / "files" / "doc" / ".tmp-half") << "unfinished";
    std::ofstream(dir() / "files" / "stray-at-the-top") << "not in a category";

    const auto info = store.stat("doc", a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 10u);
    EXPECT_EQ(info->etag.front(), '"');
    EXPECT_LE(std::chrono::abs(info->modified - Clock::now()), std::chrono::minutes(5));
    EXPECT_FALSE(store.stat("doc", "20190718104525123.txt"));
    EXPECT_FALSE(store.stat("video", a)) << "no category folder";
    // A folder under a well-formed stored name makes stat throw, where a missing file gives an
    // empty result. It stays in place for the listing below, which must pass over it.
    fs::create_directories(store.path("doc", "20190718104525124.txt"));
    EXPECT_THROW(store.stat("doc", "20190718104525124.txt"), FileError) << "a folder is no stored file";

    std::vector<std::string> listed;
    store.list([&](const StoredEntry& e) { listed.push_back(e.type + "/" + e.resName); });
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"doc/" + a, "music/" + b}));

    struct Range {
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        std::string bytes;
    };
    // Offset 3 with length 4 gives bytes 3 to 6. Offset 10 equals the size and is a valid, empty
    // read.
    for (const Range& r : {Range{0, std::nullopt, "0123456789"}, Range{3, 4, "3456"}, Range{10, std::nullopt, ""}}) {
        auto reader = store.open("doc", a, r.offset, r.length);
        std::string got;
        // Smaller than the file, so the ten bytes take at least four reads; a read of 0 bytes
        // marks the end.
        char buf[3];
        for (std::size_t n; (n = reader->read(buf, sizeof buf)) > 0;) got.append(buf, n);
        EXPECT_EQ(got, r.bytes) << r.offset;
    }
    EXPECT_THROW(store.open("doc", a, 11, std::nullopt), FileError);
    // 5 + 6 is 11, one past the ten bytes: such a range is refused, not shortened.
    EXPECT_THROW(store.open("doc", a, 5, 6), FileError);
    EXPECT_THROW(store.open("doc", "20190718104525125.txt", 0, std::nullopt), FileError);
    EXPECT_EQ(store.localPath("doc", a), store.path("doc", a));
}

}  // namespace
