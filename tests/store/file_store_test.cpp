// What every store of the stored files keeps, tried on each: the files folder, and an S3 bucket
// (NETDISK_TEST_S3; skipped without it, failed under CI=true). A stored file appears whole under
// a name no other writer got, reads back in ranges, lists, goes; an unfinished write leaves
// nothing that a listing shows, and what a killed writer left goes with the sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/files.hpp"
#include "store/folder_store.hpp"
#include "store/object_store.hpp"
#include "store/s3_store.hpp"
#include "store/temp_dir.hpp"

namespace {

using namespace store;
namespace fs = std::filesystem;

enum class Kind { Folder, S3 };

// The smallest part the gateway takes: files of a few parts stay small.
constexpr std::size_t kPart = 5 << 20;

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
    return s;
}

class StoreContractTest : public store_test::TempDirTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (GetParam() == Kind::Folder) {
            store_ = std::make_unique<FolderStore>(dir() / "files");
            return;
        }
        const auto uri = store_test::testS3();
        if (!uri) GTEST_SKIP() << "NETDISK_TEST_S3 is not set";
        bucket_.emplace(*uri);
        auto s3 = std::make_unique<S3Store>(bucket_->address(), kPart);
        s3_ = s3.get();
        store_ = std::move(s3);
    }
    void TearDown() override {
        store_.reset();
        bucket_.reset();
        TempDirTest::TearDown();
    }
    FileStore& store() { return *store_; }

    fs::path source(const std::string& name, const std::string& bytes) {
        const fs::path p = dir() / "src" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string readAll(const std::string& type, const std::string& name, std::uint64_t offset = 0,
                        std::optional<std::uint64_t> length = std::nullopt) {
        auto reader = store().open(type, name, offset, length);
        std::string got;
        std::string buf(64 << 10, '\0');
        for (std::size_t n; (n = reader->read(buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
        return got;
    }
    // The keys a listing shows, sorted.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        store().list([&](const StoredEntry& e) { out.push_back(e.type + "/" + e.resName); });
        std::sort(out.begin(), out.end());
        return out;
    }
    // Everything the store holds, stored or not: every file below the folder, or every object
    // and unfinished multipart upload of the bucket.
    std::vector<std::string> everything() {
        std::vector<std::string> out;
        if (GetParam() == Kind::Folder) {
            for (const auto& e : fs::recursive_directory_iterator(dir() / "files"))
                if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir() / "files").string());
        } else {
            for (const auto& e : s3_->client().list("")) out.push_back(e.key);
            for (const auto& u : s3_->client().listMultipart("")) out.push_back("upload of " + u.key);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // What a writer killed halfway leaves: a temporary file, or a multipart upload and a claim.
    void leaveUnfinished(const std::string& type) {
        if (GetParam() == Kind::Folder) {
            fs::create_directories(dir() / "files" / type);
            std::ofstream(dir() / "files" / type / ".tmp-killed") << "half";
        } else {
            const std::string name = formatStamp(Clock::now()) + ".bin";
            s3_->client().createMultipart(type + "/" + name);
            s3_->client().put(".claims/" + type + "/" + name, "");
        }
    }

private:
    std::optional<store_test::ScratchBucket> bucket_;
    std::unique_ptr<FileStore> store_;
    S3Store* s3_ = nullptr;  // store_, when it is the bucket
};

TEST_P(StoreContractTest, AWriterCommitsUnderAFreeNameWholeOrLeavesNothing) {
    const auto t = Clock::now();
    const std::string taken = store().moveIn(source("a.txt", "first"), "doc", ".txt", t);
    EXPECT_EQ(taken, formatStamp(t) + ".txt");
    struct Case {
        std::size_t size;  // one PUT, exactly a part, several parts with a short last one
    };
    // Each writer made both ways: for bytes as they come, and for a known size in one go.
    const auto bothWriters = [&](std::size_t size) {
        std::vector<std::unique_ptr<FileStore::Writer>> w;
        w.push_back(store().create("doc", ".txt"));
        w.push_back(store().createStreamed("doc", ".txt", size));
        return w;
    };
    // Pieces that straddle the parts' edges.
    const auto feed = [](FileStore::Writer& w, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 1'000'003)
            w.append(bytes.data() + at, std::min<std::size_t>(1'000'003, bytes.size() - at));
    };
    std::vector<std::string> names = {taken};
    for (const Case c : {Case{11}, Case{kPart}, Case{2 * kPart + 12345}}) {
        const std::string bytes = pattern(c.size, static_cast<unsigned>(c.size));
        for (auto& w : bothWriters(c.size)) {
            feed(*w, bytes);
            EXPECT_EQ(w->size(), c.size);
            const std::string name = w->commit(t);
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name << ": a name taken twice";
            names.push_back(name);
            EXPECT_TRUE(readAll("doc", name) == bytes) << c.size;
            EXPECT_THROW(w->commit(t), FileError) << "a writer commits once";
        }
    }
    for (const std::size_t size : {std::size_t{7}, 2 * kPart + 1}) {
        const std::string bytes = pattern(size, 3);
        for (auto& w : bothWriters(size)) feed(*w, bytes);
    }  // destroyed uncommitted, with parts or a streamed PUT under way
    {
        // Bytes in one go must be the number announced: fewer cannot be committed, more are refused.
        const std::string bytes = pattern(2 * kPart, 5);
        auto shorter = store().createStreamed("doc", ".txt", bytes.size() + 1);
        feed(*shorter, bytes);
        EXPECT_THROW(shorter->commit(t), FileError);
        auto longer = store().createStreamed("doc", ".txt", bytes.size() - 1);
        EXPECT_THROW(feed(*longer, bytes), FileError);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> keys;
    for (const auto& n : names) keys.push_back("doc/" + n);
    EXPECT_EQ(listed(), keys);
    EXPECT_EQ(everything(), keys) << "an aborted writer leaves nothing, not even in passing";
    EXPECT_EQ(readAll("doc", taken), "first");
    EXPECT_THROW(store().create("..", ".txt"), FileError);
    EXPECT_THROW(store().create("doc", "/x"), FileError);
}

TEST_P(StoreContractTest, WritersAtOneInstantOnSeveralThreadsGetNamesOfTheirOwn) {
    const auto t = Clock::now();
    // Small files and files of several parts, whose name must be taken before their first part.
    constexpr int kWriters = 6;
    std::vector<std::string> names(kWriters), bytes(kWriters);
    std::vector<fs::path> sources;
    for (int i = 0; i < kWriters; ++i) {
        bytes[i] = i % 2 ? "writer " + std::to_string(i) : pattern(kPart + 100, static_cast<unsigned>(i));
        sources.push_back(source("w" + std::to_string(i), bytes[i]));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            try {
                names[i] = store().moveIn(sources[i], "doc", ".txt", t);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(readAll("doc", names[i]) == bytes[i]) << names[i];
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "two writers got one name";
    EXPECT_EQ(everything().size(), static_cast<std::size_t>(kWriters)) << "no claim or upload is left over";
}

TEST_P(StoreContractTest, StatListAndReadSeeStoredFilesOnly) {
    const std::string a = store().moveIn(source("a.txt", "0123456789"), "doc", ".txt", Clock::now());
    const std::string b = store().moveIn(source("b.mp3", "xyz"), "music", ".mp3", Clock::now());
    leaveUnfinished("doc");

    const auto info = store().stat("doc", a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 10u);
    EXPECT_EQ(info->etag.front(), '"');
    EXPECT_EQ(info->etag.back(), '"');
    EXPECT_LE(std::chrono::abs(info->modified - Clock::now()), std::chrono::minutes(5));
    EXPECT_FALSE(store().stat("doc", "20190718104525123.txt"));
    EXPECT_FALSE(store().stat("video", a));
    EXPECT_EQ(listed(), (std::vector<std::string>{"doc/" + a, "music/" + b}));

    struct Range {
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        std::string bytes;
    };
    for (const Range& r : {Range{0, std::nullopt, "0123456789"}, Range{3, 4, "3456"}, Range{9, 1, "9"},
                           Range{7, std::nullopt, "789"}, Range{10, std::nullopt, ""}, Range{4, 0, ""}})
        EXPECT_EQ(readAll("doc", a, r.offset, r.length), r.bytes) << r.offset;
    EXPECT_THROW(readAll("doc", a, 11), FileError);
    EXPECT_THROW(readAll("doc", a, 5, 6), FileError) << "a range past the end";
    EXPECT_THROW(readAll("doc", "20190718104525125.txt"), FileError);
    EXPECT_EQ(store().localPath("doc", a).has_value(), GetParam() == Kind::Folder);
}

TEST_P(StoreContractTest, RemoveTellsAMissingFileAndTheSweepTakesOnlyWhatIsOld) {
    const std::string kept = store().moveIn(source("a.txt", "a"), "doc", ".txt", Clock::now());
    const std::string gone = store().moveIn(source("b.txt", "b"), "doc", ".txt", Clock::now());
    EXPECT_TRUE(store().remove("doc", gone));
    EXPECT_FALSE(store().remove("doc", gone));
    EXPECT_FALSE(store().stat("doc", gone));
    for (const auto& [type, res] : std::vector<std::pair<std::string, std::string>>{{"..", "x"}, {"doc", ""}, {"doc", "a/b"}})
        EXPECT_THROW(store().remove(type, res), FileError) << type << "/" << res;

    leaveUnfinished("doc");
    leaveUnfinished("other");
    const auto withLeftovers = everything();
    EXPECT_EQ(store().sweepUnfinished(Clock::now() - std::chrono::hours(1)), 0) << "fresh writes are left alone";
    EXPECT_EQ(everything(), withLeftovers);
    EXPECT_GE(store().sweepUnfinished(Clock::now() + std::chrono::minutes(1)), 2);
    EXPECT_EQ(everything(), std::vector<std::string>{"doc/" + kept});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, ::testing::Values(Kind::Folder, Kind::S3),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Folder ? "Folder" : "S3";
                         });

}  // namespace
