// The S3 client against a real gateway: objects written, read whole and in ranges, streamed at the
// reader's pace, listed across pages, joined from parts; and failures named with the gateway's
// code and never the secret key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/object_store.hpp"
#include "store/s3_client.hpp"
#include "store/s3_reader.hpp"

namespace {

using store::ObjectRange;
using store::S3Client;
using store::S3Error;

// Bytes that differ from place to place, so that a shifted range cannot pass.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

class S3ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto uri = store_test::testS3();
        if (!uri) GTEST_SKIP() << "NETDISK_TEST_S3 is not set";
        bucket_.emplace(*uri);
        client_.emplace(bucket_->address());
    }
    void TearDown() override {
        client_.reset();
        bucket_.reset();
    }
    S3Client& client() { return *client_; }
    std::string read(const std::string& key, std::optional<ObjectRange> range = {}) {
        std::string out;
        client().get(key, range, [&](std::string_view b) { out.append(b); });
        return out;
    }

private:
    std::optional<store_test::ScratchBucket> bucket_;
    std::optional<S3Client> client_;
};

TEST_F(S3ClientTest, ObjectsAreWrittenReadAndRemovedUnderAnyKey) {
    for (const std::string key : {"doc/20190718104525123.pdf", "doc/a b+c%d&e=f.txt", "mus/\xE7\xBD\x91\xE7\x9B\x98.mp3",
                                  "pic/x~y_z-1.jpeg"}) {
        const std::string body = "bytes of " + key;
        ASSERT_TRUE(client().put(key, body)) << key;
        EXPECT_EQ(read(key), body) << key;
        const auto info = client().head(key);
        ASSERT_TRUE(info) << key;
        EXPECT_EQ(info->size, body.size());
        EXPECT_EQ(info->etag.front(), '"') << info->etag;
        EXPECT_GT(info->modified, 1'500'000'000);
        client().remove(key);
        EXPECT_FALSE(client().head(key)) << key;
    }
    EXPECT_NO_THROW(client().remove("doc/never-there"));
    ASSERT_TRUE(client().put("doc/empty", ""));
    EXPECT_EQ(read("doc/empty"), "");
}

TEST_F(S3ClientTest, AKeyTakenIfAbsentIsNeverOverwritten) {
    EXPECT_TRUE(client().put("doc/k", "first", S3Client::Write::IfAbsent));
    EXPECT_FALSE(client().put("doc/k", "second", S3Client::Write::IfAbsent));
    EXPECT_EQ(read("doc/k"), "first");
    EXPECT_TRUE(client().put("doc/k", "third", S3Client::Write::Replace));
    EXPECT_EQ(read("doc/k"), "third");
}

TEST_F(S3ClientTest, RangesComeBackAsAsked) {
    const std::string body = pattern(1000);
    ASSERT_TRUE(client().put("doc/r", body));
    struct Case {
        std::uint64_t first, last;
        std::size_t from, count;
    };
    for (const Case c : {Case{0, 0, 0, 1}, Case{10, 19, 10, 10}, Case{990, 999, 990, 10}, Case{995, 5000, 995, 5},
                         Case{0, 999, 0, 1000}}) {
        const auto reader = client().open("doc/r", ObjectRange{c.first, c.last});
        EXPECT_EQ(reader->status(), 206) << c.first;
        EXPECT_EQ(reader->length(), c.count) << c.first;
        EXPECT_EQ(reader->info().size, 1000u) << "the whole object's size, not the range's";
        EXPECT_EQ(read("doc/r", ObjectRange{c.first, c.last}), body.substr(c.from, c.count)) << c.first;
    }
    try {
        read("doc/r", ObjectRange{1000, 1100});
        ADD_FAILURE() << "a range past the end was served";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 416) << e.what();
    }
}

TEST_F(S3ClientTest, AReaderTakenSlowlyGetsEveryByteInOrder) {
    // Several times what the reader holds before it pauses the transfer.
    const std::string body = pattern(5 << 20);
    ASSERT_TRUE(client().put("vid/big", body));
    const auto reader = client().open("vid/big", std::nullopt);
    EXPECT_EQ(reader->status(), 200);
    EXPECT_EQ(reader->length(), body.size());
    std::string got;
    char buf[7001];
    while (const std::size_t n = reader->read(buf, sizeof buf)) got.append(buf, n);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(reader->read(buf, sizeof buf), 0u);
}

TEST_F(S3ClientTest, ListingFollowsItsPagesAndKeepsToThePrefix) {
    for (const char* key : {"doc/1", "doc/2", "doc/3", "doc/4", "doc/5", "mus/1"}) ASSERT_TRUE(client().put(key, key));
    const auto docs = client().list("doc/", 2);
    std::vector<std::string> keys;
    for (const auto& e : docs) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"doc/1", "doc/2", "doc/3", "doc/4", "doc/5"}));
    EXPECT_EQ(docs.front().size, 5u);
    EXPECT_GT(docs.front().modified.time_since_epoch().count(), 0);
    EXPECT_EQ(client().list("").size(), 6u);
    EXPECT_TRUE(client().list("pic/").empty());
}

TEST_F(S3ClientTest, PartsAreJoinedIntoOneObjectOrAbortedWithoutTrace) {
    const std::string a = pattern(5 << 20), b = "the last part may be small";
    const std::string id = client().createMultipart("vid/joined");
    std::vector<std::string> etags = {client().uploadPart("vid/joined", id, 1, a),
                                      client().uploadPart("vid/joined", id, 2, b)};
    ASSERT_EQ(client().listMultipart("vid/").size(), 1u);
    EXPECT_EQ(client().listMultipart("vid/").front().uploadId, id);
    EXPECT_FALSE(client().head("vid/joined")) << "no object before the join";
    client().completeMultipart("vid/joined", id, etags);
    EXPECT_TRUE(read("vid/joined") == a + b);
    EXPECT_TRUE(client().listMultipart("vid/").empty());

    const std::string dropped = client().createMultipart("vid/dropped");
    client().uploadPart("vid/dropped", dropped, 1, a);
    client().abortMultipart("vid/dropped", dropped);
    EXPECT_TRUE(client().listMultipart("vid/").empty());
    EXPECT_FALSE(client().head("vid/dropped"));

    // A part under the minimum that is not the last: the join is refused by name.
    const std::string small = client().createMultipart("vid/small");
    etags = {client().uploadPart("vid/small", small, 1, "tiny"), client().uploadPart("vid/small", small, 2, "tiny")};
    try {
        client().completeMultipart("vid/small", small, etags);
        ADD_FAILURE() << "parts under the minimum were joined";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.code, "EntityTooSmall") << e.what();
    }
    client().abortMultipart("vid/small", small);
}

TEST_F(S3ClientTest, FailuresNameTheRequestAndTheCodeButNeverTheSecret) {
    try {
        read("doc/missing");
        ADD_FAILURE() << "a missing key was read";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.code, "NoSuchKey");
        EXPECT_NE(std::string(e.what()).find("GET doc/missing"), std::string::npos) << e.what();
    }
    store::S3Address wrong = client().address();
    wrong.secretKey = "not-the-secret-0123456789";
    try {
        S3Client(wrong).put("doc/x", "x");
        ADD_FAILURE() << "a wrong key was let in";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 403);
        EXPECT_EQ(e.code, "SignatureDoesNotMatch");
        EXPECT_EQ(std::string(e.what()).find(wrong.secretKey), std::string::npos) << e.what();
    }
    store::S3Address away = client().address();
    away.port = "1";  // nothing listens there
    try {
        S3Client(away).head("doc/x");
        ADD_FAILURE() << "a store that is not there answered";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 0);
        EXPECT_NE(std::string(e.what()).find("http://127.0.0.1:1/"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(away.secretKey), std::string::npos) << e.what();
    }
}

}  // namespace
