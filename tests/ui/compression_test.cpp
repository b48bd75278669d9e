// The page's compression keeps its secret apart from the text around it.
#include "ui/compression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// One-shot gzip of the whole text, the way a server unaware of the secret would do it.
std::string gzipWhole(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A page holding a session id and, further on, a title someone else chose.
std::string page(const std::string& secret, const std::string& title) {
    std::string p = "<!DOCTYPE html><html><head><title>网盘</title></head><body>";
    p += "<script type=\"application/json\" id=\"ui-boot\">{\"session\":\"" + secret + "\",\"answer\":{\"rows\":[";
    for (int i = 0; i < 40; ++i) p += "{\"title\":\"report-" + std::to_string(i) + ".pdf\",\"size\":\"1234\"},";
    p += "{\"title\":\"" + title + "\"}]}}</script></body></html>";
    return p;
}

}  // namespace

TEST(Compression, TheSecretIsCompressedApartSoAGuessOfItShowsInNoSize) {
    const std::string secret = "9f3c2a7be10d4c88a6f5e2b19d07c3aa";
    // Guesses of the secret's first 20 characters, as one step of guessing it piece by piece:
    // the right one and wrong ones of the same alphabet.
    const std::string right = page(secret, "session\":\"" + secret.substr(0, 20));
    const char* const wrongGuesses[] = {"4b81e6d2c97a05f3b8e1", "0d5a9c3e7f21b46a8c0e", "e7c1f09b3d5a28c46e1f",
                                        "a2f48b6d0c9e13f57a2d", "6c0e2a9f4b7d13e58c6a", "d93b5f1a7e0c42b68d9f"};
    std::size_t wholeWrong = SIZE_MAX, apartWrong = SIZE_MAX;
    for (const char* guess : wrongGuesses) {
        const std::string wrong = page(secret, std::string("session\":\"") + guess);
        ASSERT_EQ(wrong.size(), right.size());
        wholeWrong = std::min(wholeWrong, gzipWhole(wrong).size());
        const std::string apart = ui::gzipKeepingApart(wrong, secret);
        EXPECT_EQ(ui::gunzip(apart), wrong);
        apartWrong = std::min(apartWrong, apart.size());
    }
    // Compressed as one stream, the right guess is a back-reference: shorter than every wrong one.
    EXPECT_LT(gzipWhole(right).size() + 8, wholeWrong);
    // Compressed apart, it is compressed against nothing of the secret's: no shorter than the
    // shortest wrong guess.
    const std::string apartRight = ui::gzipKeepingApart(right, secret);
    EXPECT_EQ(ui::gunzip(apartRight), right);
    EXPECT_GE(apartRight.size(), apartWrong);
    EXPECT_LT(apartRight.size(), right.size() / 2) << "the page still compresses";
}

TEST(Compression, APageWithoutTheSecretAndABrokenStream) {
    const std::string text(5000, 'a');
    EXPECT_EQ(ui::gunzip(ui::gzipKeepingApart(text, "")), text);
    EXPECT_EQ(ui::gunzip(ui::gzipKeepingApart(text, "not there")), text);
    const std::string gz = ui::gzipKeepingApart(text, "");
    EXPECT_THROW(ui::gunzip(gz.substr(0, gz.size() / 2)), std::runtime_error);
    EXPECT_THROW(ui::gunzip("plain text"), std::runtime_error);
}
