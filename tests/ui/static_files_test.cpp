/*
 * Checks how a request target becomes a file on disk, and how the header values that go with such
 * a file are parsed and formatted. The lookup tests run against a real folder tree with symbolic
 * links, rebuilt for each test, and pass a list of mounts to lookupStatic. Its result points back
 * into that list, so the list has to outlive the result and its order matters to the expectations.
 * The remaining tests are tables over functions of plain values and touch no disk.
 */
#include "ui/static_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ui::ByteRange;
using ui::RangeRequest;
using ui::StaticLookup;
using ui::StaticMount;

namespace {

// A private temporary folder, removed with everything inside when the test ends.
class TempDir {
public:
    // mkdtemp creates the folder and writes the unique name over the X characters in place, so it
    // needs a writable buffer, and path_ can only be taken from it afterwards.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "static-files-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the whole test program. remove_all deletes symbolic links
    // themselves and does not follow them, which matters because the fixture has a link back to
    // this very folder.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would share the path, and whichever object died first would delete the folder under
    // the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders first. The stream is a temporary, so it is flushed and closed at
// the end of its statement and the content is on disk for the next step.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// root/db.mdb                 outside every mount
// root/files/doc/a.txt
// root/files/doc/a b.txt
// root/files/back\slash.txt   a real file that no URL may reach
// root/files/outlink -> root/db.mdb
// root/files/inlink  -> doc/a.txt
// root/files/outdir  -> root
// root/audio/player.js
class StaticLookupTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so a test may add to the tree, as the one with the
    // linked mount does, without affecting the others.
    void SetUp() override {
        files = tmp.path() / "files";
        writeFile(tmp.path() / "db.mdb", "secret");
        writeFile(files / "doc" / "a.txt", "hello");
        writeFile(files / "doc" / "a b.txt", "spaced");
        // On POSIX systems a backslash is an ordinary character in a name. Because the file
        // exists, a refusal must come from the check on the target and not from a missing file.
        writeFile(files / "back\\slash.txt", "legal name here, refused anyway");
        writeFile(tmp.path() / "audio" / "player.js", "play()");
        fs::create_symlink(tmp.path() / "db.mdb", files / "outlink");
        // A relative link is resolved from the folder that holds it, so this leads to
        // files/doc/a.txt and stays inside the mount.
        fs::create_symlink("doc/a.txt", files / "inlink");
        fs::create_directory_symlink(tmp.path(), files / "outdir");
        // Prefixes have no leading slash but do end in one. The tests refer to these entries by
        // position: 0 for files, 1 for audiojs.
        mounts = {{"files/", files, true, {}, {}}, {"audiojs/", tmp.path() / "audio", false, {}, {}}};
    }

    TempDir tmp;
    fs::path files;
    std::vector<StaticMount> mounts;
};

// Each target belongs to the first mount, so the answer must be NotFound with that mount and not
// NotMine. Several would reach an existing file if followed: "/files/%2e%2e/db.mdb" decodes to
// root/db.mdb, and "/files/doc/../doc/a.txt" even stays inside, yet is refused for its dot
// segment. Folders, broken escapes and control characters end the same way.
TEST_F(StaticLookupTest, RefusesEverythingThatCouldLeaveTheFolder) {
    const char* const targets[] = {
        "/files/../db.mdb",
        "/files/%2e%2e/db.mdb",
        "/files/%2E%2E%2Fdb.mdb",
        "/files/doc%2f..%2f..%2fdb.mdb",
        "/files/..%5cdb.mdb",
        "/files/doc\\..\\..\\db.mdb",
        "/files/doc/a.txt%00.png",
        "/files/doc/a%0a.txt",
        "/files//etc/passwd",
        "/files/%2fetc%2fpasswd",
        "/files/doc/./a.txt",
        "/files/doc/../doc/a.txt",
        "/files/doc/%2e%2e/inlink",
        "/files/back\\slash.txt",
        "/files/back%5cslash.txt",
        "/files/back%5Cslash.txt",
        "/files/%",
        "/files/doc/a%2",
        "/files/doc",
        "/files/doc/",
        "/files/doc/a.txt/",
        "/files/",
        "/files",
        "/files/outlink",
        "/files/outdir/db.mdb",
        "/files/doc/missing.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its
        // own, and the result is needed after it.
        StaticLookup r;
        ASSERT_NO_THROW(r = ui::lookupStatic(mounts, target));
        EXPECT_EQ(r.kind, StaticLookup::Kind::NotFound);
        // Compares addresses: the result must point at the caller's own entry, not at a copy.
        EXPECT_EQ(r.mount, &mounts[0]);
    }
}

TEST_F(StaticLookupTest, FindsFilesInsideTheFolder) {
    struct Case {
        const char* target;
        fs::path expectedFile;
        std::string relative;
        std::size_t mount;
    };
    // The query or fragment is cut off before the path is judged, so "%2e%2e" after the question
    // mark does no harm. For the link, file leads to doc/a.txt while relative keeps the name that
    // was asked for, "inlink".
    const Case cases[] = {
        {"/files/doc/a.txt", files / "doc" / "a.txt", "doc/a.txt", 0},
        {"/files/doc/a.txt?v=1", files / "doc" / "a.txt", "doc/a.txt", 0},
        {"/files/doc/a.txt#top", files / "doc" / "a.txt", "doc/a.txt", 0},
        {"/files/doc/a%20b.txt?x=%2e%2e", files / "doc" / "a b.txt", "doc/a b.txt", 0},
        {"/files/inlink", files / "doc" / "a.txt", "inlink", 0},
        {"/audiojs/player.js", tmp.path() / "audio" / "player.js", "player.js", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const StaticLookup r = ui::lookupStatic(mounts, c.target);
        // Must be fatal, because fs::equivalent below throws when the path it is given does not
        // exist.
        ASSERT_EQ(r.kind, StaticLookup::Kind::Found);
        EXPECT_EQ(r.mount, &mounts[c.mount]);
        // Compares the identity of the files and not the spelling of the paths, which may differ
        // when the temporary folder is itself reached through a link.
        EXPECT_TRUE(fs::equivalent(r.file, c.expectedFile));
        EXPECT_EQ(r.relative, c.relative);
    }
}

TEST_F(StaticLookupTest, LeavesOtherTargetsAlone) {
    // A prefix matches only up to its slash, so "/filesx/a" is not claimed. A target without the
    // leading slash or with a scheme and host is left alone as well.
    for (const char* target : {"/other/x", "/filesx/a", "/", "files/doc/a.txt", "", "*",
                               "http://host/files/doc/a.txt"}) {
        SCOPED_TRACE(target);
        const StaticLookup r = ui::lookupStatic(mounts, target);
        EXPECT_EQ(r.kind, StaticLookup::Kind::NotMine);
        EXPECT_EQ(r.mount, nullptr);
    }
    // The second mount's own folder is claimed but never served.
    const StaticLookup folder = ui::lookupStatic(mounts, "/audiojs/");
    EXPECT_EQ(folder.kind, StaticLookup::Kind::NotFound);
    EXPECT_EQ(folder.mount, &mounts[1]);
}

// The containment check must compare resolved paths, so a mount whose folder is reached
// through a symbolic link still serves its own files and still refuses links out.
TEST_F(StaticLookupTest, MountFolderBehindSymlink) {
    // A request for doc/a.txt goes through files-link but resolves to files/doc/a.txt. Compared
    // with the unresolved mount path, that would look like a file outside it.
    fs::create_directory_symlink(files, tmp.path() / "files-link");
    const std::vector<StaticMount> linked{{"files/", tmp.path() / "files-link", false, {}, {}}};
    const StaticLookup found = ui::lookupStatic(linked, "/files/doc/a.txt");
    ASSERT_EQ(found.kind, StaticLookup::Kind::Found);
    EXPECT_TRUE(fs::equivalent(found.file, files / "doc" / "a.txt"));
    EXPECT_EQ(ui::lookupStatic(linked, "/files/inlink").kind, StaticLookup::Kind::Found);
    EXPECT_EQ(ui::lookupStatic(linked, "/files/outlink").kind, StaticLookup::Kind::NotFound);
}

// The prefix still claims the target, and a folder that cannot be resolved has to give an ordinary
// NotFound; an exception here would fail the test.
TEST_F(StaticLookupTest, MissingMountFolderIsNotFound) {
    const std::vector<StaticMount> gone{{"files/", tmp.path() / "nowhere", false, {}, {}}};
    EXPECT_EQ(ui::lookupStatic(gone, "/files/a.txt").kind, StaticLookup::Kind::NotFound);
}

TEST(StaticRange, InterpretsHeaders) {
    using K = RangeRequest::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        K kind;
        // The bounds are set only in Partial rows; for the other kinds they stay 0 and are not
        // compared.
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    // A suffix counts from the end: "-200" of 1000 bytes starts at 1000 - 200 = 800 and ends at
    // 999, and "-5000" is cut to the whole length. An end of 18446744073709551615, the largest
    // 64-bit value, is cut to 999, but one more no longer fits and the header is ignored as
    // malformed. With size 0 a well-formed range cannot be satisfied, while malformed text still
    // means the whole file.
    const Case cases[] = {
        {"", 1000, K::Whole},
        {"bytes=0-499", 1000, K::Partial, 0, 499},
        {"bytes=999-999", 1000, K::Partial, 999, 999},
        {"bytes=500-", 1000, K::Partial, 500, 999},
        {"bytes=-200", 1000, K::Partial, 800, 999},
        {"bytes=-1000", 1000, K::Partial, 0, 999},
        {"bytes=-5000", 1000, K::Partial, 0, 999},
        {"bytes=900-5000", 1000, K::Partial, 900, 999},
        {"bytes=0-18446744073709551615", 1000, K::Partial, 0, 999},
        {"  bytes=0-0 ", 1000, K::Partial, 0, 0},
        {"Bytes=1-2", 1000, K::Partial, 1, 2},
        {"bytes=-1", 1, K::Partial, 0, 0},
        // Unsatisfiable.
        {"bytes=1000-", 1000, K::Unsatisfiable},
        {"bytes=1000-1000", 1000, K::Unsatisfiable},
        {"bytes=5-4", 1000, K::Unsatisfiable},
        {"bytes=-0", 1000, K::Unsatisfiable},
        {"bytes=18446744073709551615-", 1000, K::Unsatisfiable},
        {"bytes=0-", 0, K::Unsatisfiable},
        {"bytes=0-0", 0, K::Unsatisfiable},
        {"bytes=-1", 0, K::Unsatisfiable},
        // Multiple ranges and malformed text fall back to the whole file.
        {"bytes=0-1,5-6", 1000, K::Whole},
        {"bytes=0-1, 5-6", 1000, K::Whole},
        {"bytes=0-1,", 1000, K::Whole},
        {"bytes=", 1000, K::Whole},
        {"bytes=-", 1000, K::Whole},
        {"bytes=abc", 1000, K::Whole},
        {"bytes=a-b", 1000, K::Whole},
        {"bytes=1-2-3", 1000, K::Whole},
        {"bytes=+1-2", 1000, K::Whole},
        {"bytes=0x10-", 1000, K::Whole},
        {"bytes=0 - 1", 1000, K::Whole},
        {"bytes = 0-1", 1000, K::Whole},
        {"items=0-1", 1000, K::Whole},
        {"0-1", 1000, K::Whole},
        {"bytes=18446744073709551616-", 1000, K::Whole},
        {"bytes=0-99999999999999999999", 1000, K::Whole},
        {"bytes=-99999999999999999999", 1000, K::Whole},
        {"bytes=x", 0, K::Whole},
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing spaces visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.header + "' size " + std::to_string(c.size));
        const RangeRequest r = ui::parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == K::Partial && r.kind == K::Partial) {
            EXPECT_EQ(r.range.first, c.first);
            EXPECT_EQ(r.range.last, c.last);
        }
    }
}

// Only the text after the last dot of the last path segment counts, in either case:
// "archive.tar.zst" is looked up as zst, and the dot in "site.html/readme" belongs to the folder.
// A name that merely starts or ends with a dot has no extension and gets the general binary type.
TEST(StaticContentType, ByExtension) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"app.Js", "text/javascript; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"song.MP3", "audio/mpeg"},
        {"song.wma", "audio/x-ms-wma"},
        {"clip.mp4", "video/mp4"},
        {"photo.jpeg", "image/jpeg"},
        {"icon.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"report.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"dir/archive.tar.zst", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".html", "application/octet-stream"},
        {"site.html/readme", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [file, type] : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ui::contentTypeFor(file), type);
    }
}

TEST(StaticEtag, EncodesSizeAndTimeInHex) {
    // 255 is ff and 4096 is 1000 in hex; the quotes are part of the tag.
    EXPECT_EQ(ui::makeEtag(255, 4096), "\"ff-1000\"");
    EXPECT_EQ(ui::makeEtag(0, 0), "\"0-0\"");
    // Swapping size and time must change the tag: "10-1" against "1-10".
    EXPECT_NE(ui::makeEtag(16, 1), ui::makeEtag(1, 16));
}

TEST(StaticHttpDate, FormatsImfFixdate) {
    EXPECT_EQ(ui::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(ui::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // A leap day in a century year, which exists because 2000 is divisible by 400.
    EXPECT_EQ(ui::httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // The last second that a four-digit year can express; it needs more than 32 bits.
    EXPECT_EQ(ui::httpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(StaticPercentDecode, DecodesAndRejects) {
    EXPECT_EQ(ui::percentDecode("%41"), "A");
    // A plus sign stays as it is, since it means a space only in form data and not in a path.
    EXPECT_EQ(ui::percentDecode("a+b"), "a+b");
    EXPECT_EQ(ui::percentDecode("a%20b%2Fc%2f"), "a b/c/");
    EXPECT_EQ(ui::percentDecode("%e2%82%AC"), "\xe2\x82\xac");
    // The length is given because a plain literal would end at the zero byte. Decoding keeps that
    // byte; it is lookupStatic that refuses such a target.
    EXPECT_EQ(ui::percentDecode("x%00y"), std::string("x\0y", 3));
    EXPECT_EQ(ui::percentDecode(""), "");
    // One bad escape rejects the whole text, so "abc%" gives nullopt and not "abc". The list
    // covers a wrong digit in either place and an escape cut short.
    for (const char* bad : {"%zz", "%4", "%", "abc%", "%g1", "%1g"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ui::percentDecode(bad), std::nullopt);
    }
}

}  // namespace
