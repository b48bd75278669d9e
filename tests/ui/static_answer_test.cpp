// The static answer as a pure function: preconditions in their order, ranges, forms by
// Accept-Encoding and the fields of each answer, without a socket.
#include "ui/static_answer.hpp"

#include <gtest/gtest.h>

using ui::Coding;
using ui::StaticAnswer;
using ui::StaticRequest;
using ui::StaticResource;

namespace {

// Last-Modified of both the stored file and the date headers below, so a header with this date
// falls exactly on the boundary.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// A hundred seconds after the change, old enough for the modification date to count in If-Range.
// The test that needs a file changed just now passes kModified as the clock instead.
constexpr std::int64_t kNow = kModified + 100;

StaticResource storedFile() {
    StaticResource r;
    r.forms = {{Coding::Identity, 10, "\"abc\""}};
    r.lastModified = kModified;
    r.ranges = true;
    r.contentType = "text/plain; charset=utf-8";
    r.cacheControl = "private, no-cache";
    r.sandbox = true;
    return r;
}

// A field of a request by its name, set on a copy.
StaticRequest with(std::initializer_list<std::pair<const char*, const char*>> fields, bool head = false) {
    // Fields that are not named keep their default, which the tests use to mean that the header
    // was not sent.
    StaticRequest r;
    r.head = head;
    for (auto [name, value] : fields) {
        const std::string n = name;
        // Picks the member of r that the name stands for, so the assignment below writes straight
        // into the request being built. A name outside the chain ends in nullptr.
        std::string* f = n == "If-Match" ? &r.ifMatch
                       : n == "If-None-Match" ? &r.ifNoneMatch
                       : n == "If-Modified-Since" ? &r.ifModifiedSince
                       : n == "If-Unmodified-Since" ? &r.ifUnmodifiedSince
                       : n == "Range" ? &r.range
                       : n == "If-Range" ? &r.ifRange
                       : n == "Accept-Encoding" ? &r.acceptEncoding
                       : nullptr;
        // A misspelt name has to stop the test. Ignoring it would send a request without the
        // condition, and rows that expect a plain 200 would pass without testing anything.
        if (!f) throw std::invalid_argument("unknown field " + n);
        *f = value;
    }
    return r;
}

// Looks for the name alone, so a field sent with an empty value still counts as present. Comparing
// a value with "" would not make that distinction.
bool has(const StaticAnswer& a, const char* name) {
    for (const auto& [n, v] : a.headers)
        if (n == name) return true;
    return false;
}

}  // namespace

// Each row sends one request for the same ten-byte file. The combined rows fix the precedence:
// If-Match replaces If-Unmodified-Since and is judged before If-None-Match, which in turn replaces
// If-Modified-Since, and a range is considered only once these have let the request through.
TEST(StaticAnswer, PreconditionsInTheirOrderRangesAndHead) {
    // The same second as kModified; the two dates below lie one day to either side of it.
    const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* before = "Sat, 05 Nov 1994 08:49:37 GMT";
    const char* after = "Mon, 07 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* what;
        StaticRequest request;
        unsigned status;
        // The slice of the body to send, as offset and length. Both are 0 when no body follows,
        // which includes a HEAD answered with 200.
        std::uint64_t first, count;
    };
    // "bytes=2-4" includes both ends, so it expects first 2 and count 4 - 2 + 1 = 3. A date equal
    // to the change counts as unchanged: 200 for If-Unmodified-Since, 304 for If-Modified-Since.
    // The weak tag W/"abc" matches in If-None-Match but fails in If-Match and If-Range. Malformed
    // input differs by field: a bad date is ignored, while a bad If-Match matches nothing and
    // gives 412.
    const Case cases[] = {
        {"no condition", with({}), 200, 0, 10},
        {"If-Match of the tag", with({{"If-Match", "\"abc\""}}), 200, 0, 10},
        {"If-Match of another tag", with({{"If-Match", "\"x\""}}), 412, 0, 0},
        {"If-Match compares strongly", with({{"If-Match", "W/\"abc\""}}), 412, 0, 0},
        {"If-Match *", with({{"If-Match", "*"}}), 200, 0, 10},
        {"If-Match list", with({{"If-Match", "\"x\", \"abc\""}}), 200, 0, 10},
        {"If-Match garbage", with({{"If-Match", "abc"}}), 412, 0, 0},
        {"If-Unmodified-Since before the change", with({{"If-Unmodified-Since", before}}), 412, 0, 0},
        {"If-Unmodified-Since at the change", with({{"If-Unmodified-Since", same}}), 200, 0, 10},
        {"If-Unmodified-Since not a date", with({{"If-Unmodified-Since", "yesterday"}}), 200, 0, 10},
        {"If-Match wins over If-Unmodified-Since", with({{"If-Match", "\"abc\""}, {"If-Unmodified-Since", before}}), 200, 0, 10},
        {"If-None-Match of the tag", with({{"If-None-Match", "\"abc\""}}), 304, 0, 0},
        {"If-None-Match compares weakly", with({{"If-None-Match", "W/\"abc\""}}), 304, 0, 0},
        {"If-None-Match list", with({{"If-None-Match", "\"x\" , W/\"y\",\"abc\""}}), 304, 0, 0},
        {"If-None-Match *", with({{"If-None-Match", "*"}}), 304, 0, 0},
        {"If-None-Match of another tag", with({{"If-None-Match", "\"x\""}}), 200, 0, 10},
        {"If-Modified-Since at the change", with({{"If-Modified-Since", same}}), 304, 0, 0},
        {"If-Modified-Since after it", with({{"If-Modified-Since", after}}), 304, 0, 0},
        {"If-Modified-Since before it", with({{"If-Modified-Since", before}}), 200, 0, 10},
        {"If-Modified-Since in RFC 850 form", with({{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}), 304, 0, 0},
        {"If-Modified-Since in asctime form", with({{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}), 304, 0, 0},
        {"If-Modified-Since not a date", with({{"If-Modified-Since", "Sun, 06 Nov 1994"}}), 200, 0, 10},
        {"If-None-Match wins over If-Modified-Since", with({{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}), 200, 0, 10},
        {"If-Match before If-None-Match", with({{"If-Match", "\"x\""}, {"If-None-Match", "\"abc\""}}), 412, 0, 0},
        {"a range", with({{"Range", "bytes=2-4"}}), 206, 2, 3},
        {"a range under its tag", with({{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}}), 206, 2, 3},
        {"If-Range with a weak tag", with({{"Range", "bytes=2-4"}, {"If-Range", "W/\"abc\""}}), 200, 0, 10},
        {"If-Range of another tag", with({{"Range", "bytes=2-4"}, {"If-Range", "\"x\""}}), 200, 0, 10},
        {"If-Range at the change", with({{"Range", "bytes=2-4"}, {"If-Range", same}}), 206, 2, 3},
        {"If-Range at another date", with({{"Range", "bytes=2-4"}, {"If-Range", before}}), 200, 0, 10},
        {"a range past the end", with({{"Range", "bytes=10-"}}), 416, 0, 0},
        {"a range of an unchanged file", with({{"Range", "bytes=2-4"}, {"If-None-Match", "\"abc\""}}), 304, 0, 0},
        {"HEAD", with({}, true), 200, 0, 0},
        {"HEAD with a range is a HEAD of the whole", with({{"Range", "bytes=2-4"}}, true), 200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The resource is a temporary that is gone after this statement, so the answer must own
        // whatever the checks below read from it.
        const StaticAnswer a = ui::answerStatic(c.request, storedFile(), kNow);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.first, c.first);
        EXPECT_EQ(a.count, c.count);
        // Branches on the status received, not the one expected. A mismatch has already been
        // reported above without ending the test, and the fields are then checked for the answer
        // that really came.
        switch (a.status) {
            case 200:
            case 206:
                // The 3 is the length of "bytes=2-4", the one range in the table that yields a
                // 206; a row with another satisfiable range would need its own length. HEAD rows
                // expect 10 here although their count is 0, because the header describes the body
                // a GET would get.
                EXPECT_EQ(a.header("Content-Length"), std::to_string(a.status == 206 ? 3 : 10));
                EXPECT_EQ(a.header("ETag"), "\"abc\"");
                EXPECT_EQ(a.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
                EXPECT_EQ(a.header("Content-Security-Policy"), "sandbox");
                EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
                EXPECT_EQ(a.header("Content-Range"), a.status == 206 ? "bytes 2-4/10" : "");
                break;
            case 304:
                EXPECT_FALSE(has(a, "Content-Length")) << "a 304 has no body to measure";
                // The tag and cache policy are repeated so that a cache can tell which stored copy
                // is still good and for how long.
                EXPECT_EQ(a.header("ETag"), "\"abc\"");
                EXPECT_EQ(a.header("Cache-Control"), "private, no-cache");
                break;
            case 412: EXPECT_EQ(a.header("Content-Length"), "0"); break;
            case 416:
                // With no range to name, the asterisk takes its place and only the full size is
                // given, from which a client can choose a valid range.
                EXPECT_EQ(a.header("Content-Range"), "bytes */10");
                EXPECT_EQ(a.header("Content-Length"), "0");
                break;
        }
    }
}

// The request is the same as in the "If-Range at the change" row, which gets 206 at kNow. Only the
// clock differs: here it equals the modification time, so the date cannot prove the bytes are the
// same and the whole file is sent.
TEST(StaticAnswer, AnIfRangeDateOfAFileChangedThisSecondIsNoValidator) {
    const auto a = ui::answerStatic(with({{"Range", "bytes=2-4"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
                                    storedFile(), kModified);
    EXPECT_EQ(a.status, 200u) << "the file may change again within the same second";
}

TEST(StaticAnswer, TheFormFollowsAcceptEncodingAndNeverARange) {
    StaticResource r;
    // The sizes decide between codings of equal weight: 300 bytes of Brotli beat 350 of gzip. Each
    // form has its own tag, because the tag must identify the exact bytes sent.
    r.forms = {{Coding::Identity, 1000, "\"h\""}, {Coding::Brotli, 300, "\"h-br\""}, {Coding::Gzip, 350, "\"h-gz\""}};
    r.contentType = "text/javascript; charset=utf-8";
    r.cacheControl = "public, max-age=31536000, immutable";
    r.ranges = true;
    struct Case {
        const char* what;
        StaticRequest request;
        unsigned status;
        const char* coding;  // Content-Encoding, "" for none
        const char* etag;
    };
    // In the "weights" row gzip wins with 0.5 against 0.4 although its form is larger, so weight
    // comes before size. A weight of 2 lies outside 0 to 1, and that entry is dropped, leaving
    // identity. The tag "h-gz" gives 304 only when gzip is the form chosen; without
    // Accept-Encoding the comparison is with "h" and the answer is a full 200.
    const Case cases[] = {
        {"no Accept-Encoding", with({}), 200, "", "\"h\""},
        {"gzip", with({{"Accept-Encoding", "gzip"}}), 200, "gzip", "\"h-gz\""},
        {"both: the smaller", with({{"Accept-Encoding", "gzip, deflate, br"}}), 200, "br", "\"h-br\""},
        {"brotli refused", with({{"Accept-Encoding", "br;q=0, gzip"}}), 200, "gzip", "\"h-gz\""},
        {"weights", with({{"Accept-Encoding", "gzip;q=0.5, br;q=0.4"}}), 200, "gzip", "\"h-gz\""},
        {"any coding", with({{"Accept-Encoding", "*"}}), 200, "br", "\"h-br\""},
        {"identity only", with({{"Accept-Encoding", "identity"}}), 200, "", "\"h\""},
        {"gzip refused", with({{"Accept-Encoding", "GZIP;Q=0"}}), 200, "", "\"h\""},
        {"a bad weight counts for nothing", with({{"Accept-Encoding", "gzip;q=2"}}), 200, "", "\"h\""},
        {"a cached gzip form", with({{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"h-gz\""}}), 304, "", "\"h-gz\""},
        {"another form's tag", with({{"If-None-Match", "\"h-gz\""}}), 200, "", "\"h\""},
        {"a range gets the bytes as they are", with({{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}}), 206, "", "\"h\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StaticAnswer a = ui::answerStatic(c.request, r, kNow);
        EXPECT_EQ(a.status, c.status);
        // The 304 row expects no coding even though the gzip form was chosen, since there is no
        // body to decode; its ETag shows the choice.
        EXPECT_EQ(a.header("Content-Encoding"), c.coding);
        EXPECT_EQ(a.header("ETag"), c.etag);
        EXPECT_EQ(a.header("Vary"), "Accept-Encoding") << "every answer of a file with forms says what chose it";
        EXPECT_EQ(a.header("Cache-Control"), "public, max-age=31536000, immutable");
        // The chosen form's index gives the expected length. The 206 is left out because it
        // carries 10 bytes rather than the whole form, and the 304 because it has no body.
        if (c.status == 200) {
            EXPECT_EQ(a.header("Content-Length"), std::to_string(r.forms.at(a.form).size));
        }
    }
    StaticResource single = storedFile();
    EXPECT_EQ(ui::answerStatic(with({{"Accept-Encoding", "gzip"}}), single, kNow).header("Vary"), "")
        << "a stored file has one form and is never compressed";
}

// The plain filename keeps non-ASCII text but drops quotes, backslashes and line breaks, which
// would end the quoted string or the header line. The filename* form loses nothing: it
// percent-encodes the UTF-8 bytes, so a quote becomes %22, CR LF becomes %0D%0A and 季 becomes the
// three bytes %E5%AD%A3. An empty name gives an empty value.
TEST(StaticAnswer, TheSavedNameInBothForms) {
    struct Case {
        const char* name;
        const char* disposition;
    };
    const Case cases[] = {
        {"report.pdf", "inline; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"季度报告（终稿）v2.zip",
         "inline; filename=\"季度报告（终稿）v2.zip\"; "
         "filename*=UTF-8''%E5%AD%A3%E5%BA%A6%E6%8A%A5%E5%91%8A%EF%BC%88%E7%BB%88%E7%A8%BF%EF%BC%89v2.zip"},
        {"a \"b\"\\c\r\n.txt", "inline; filename=\"a bc.txt\"; filename*=UTF-8''a%20%22b%22%5Cc%0D%0A.txt"},
        {"100% ;x=y.txt", "inline; filename=\"100% ;x=y.txt\"; filename*=UTF-8''100%25%20%3Bx%3Dy.txt"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::contentDisposition(c.name), c.disposition) << c.name;
    StaticResource r = storedFile();
    r.disposition = ui::contentDisposition("a.txt");
    // The prepared value must reach the answer unchanged; encoding it a second time would turn
    // each % into %25.
    EXPECT_EQ(ui::answerStatic(with({}), r, kNow).header("Content-Disposition"), r.disposition);
}

// The first three lines spell one moment in three ways: the two-digit year 94 is read as 1994, and
// the asctime form pads a one-digit day with a second space.
TEST(StaticAnswer, HttpDatesInTheirThreeFormsAndNothingElse) {
    EXPECT_EQ(ui::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kModified);
    EXPECT_EQ(ui::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
    EXPECT_EQ(ui::parseHttpDate("Sun Nov  6 08:49:37 1994"), kModified);
    // Zero is a valid time, so failure has to be told apart by nullopt and not by a zero result.
    EXPECT_EQ(ui::parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // Each text breaks one rule: a day the month does not have, hour 24, a zone other than GMT, an
    // unknown month, a one-digit day, or another format altogether.
    for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"})
        EXPECT_EQ(ui::parseHttpDate(bad), std::nullopt) << bad;
}
