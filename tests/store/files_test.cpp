#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/files.hpp"
#include "store/temp_dir.hpp"

namespace {

using namespace store;
namespace fs = std::filesystem;

// 2019-07-18 10:45:25.123 UTC
Clock::time_point fixedTime() {
    return Clock::from_time_t(1563446725) + std::chrono::milliseconds(123);
}

class UtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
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
    EXPECT_EQ(FileStore::url("d/c", "a b#?%.txt"), "files/d%2Fc/a%20b%23%3F%25.txt");
    EXPECT_EQ(FileStore::url("doc", "\xE5\x90\x8D~-_"), "files/doc/%E5%90%8D~-_");
}

class FileStoreTest : public store_test::TempDirTest {
protected:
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
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(folder)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(FileStoreTest, CtorCreatesRootWithParents) {
    FileStore fsr(dir() / "a" / "b" / "files");
    EXPECT_TRUE(fs::is_directory(fsr.root()));
    EXPECT_EQ(fsr.path("doc", "x.pdf"), dir() / "a" / "b" / "files" / "doc" / "x.pdf");
}

TEST_F(FileStoreTest, TwoStoresAtOneInstantKeepBothFiles) {
    FileStore store(dir() / "files");
    const std::string big(3 * 1024 * 1024 + 17, 'x');  // more than one copy buffer
    const fs::path a = source("a.bin", big), b = source("b.bin", "second");
    const auto t = Clock::now();
    std::string nameA, nameB;
    std::thread ta([&] { nameA = store.storeCopy(a, "doc", ".bin", t); });
    std::thread tb([&] { nameB = store.storeCopy(b, "doc", ".bin", t); });
    ta.join();
    tb.join();
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(names(dir() / "files" / "doc"), (std::vector<std::string>{std::min(nameA, nameB), std::max(nameA, nameB)}));
    EXPECT_EQ(read(store.path("doc", nameA)), big);
    EXPECT_EQ(read(store.path("doc", nameB)), "second");
    const std::string first = formatStamp(t) + ".bin", second = formatStamp(t + std::chrono::milliseconds(1)) + ".bin";
    EXPECT_EQ(std::min(nameA, nameB), first);
    EXPECT_EQ(std::max(nameA, nameB), second);
}

TEST_F(FileStoreTest, NoExtensionGivesSeventeenDigits) {
    FileStore store(dir() / "files");
    const std::string name = store.storeCopy(source("README", ""), "other", "", Clock::now());
    EXPECT_EQ(name.size(), 17u);
    EXPECT_EQ(read(store.path("other", name)), "");
}

TEST_F(FileStoreTest, FailuresLeaveNothingBehind) {
    FileStore store(dir() / "files");
    const fs::path ok = source("ok.txt", "x");
    struct Case {
        fs::path src;
        std::string type, ext;
    };
    const std::vector<Case> cases = {
        {dir() / "missing.txt", "doc", ".txt"},
        {dir() / "src", "doc", ".txt"},  // a folder: the copy fails after the temp file exists
        {ok, "..", ".txt"},
        {ok, "doc", "/../../x"},
    };
    for (const auto& c : cases) {
        try {
            store.storeCopy(c.src, c.type, c.ext, Clock::now());
            ADD_FAILURE() << "stored " << c.src << " as " << c.type << c.ext;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()), "") << c.src;
        }
        if (fs::exists(dir() / "files" / "doc")) {
            EXPECT_TRUE(names(dir() / "files" / "doc").empty()) << c.src;
        }
    }
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"files", "src"}));
}

}  // namespace
