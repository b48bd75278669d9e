/*
 * Decides a complete answer, with status, header fields and the byte span to send, from a
 * request's fields and a resource's description alone. Small parsers for entity tags, HTTP dates
 * and Accept-Encoding weights feed answerStatic, which first picks a form, then tests the
 * preconditions against that form's tag, and then applies the range to that form's size. That
 * order matters, since tag and size differ from form to form. The parsers mostly return views into
 * the caller's strings, so those strings must outlive the parsed values.
 */
#include "ui/static_answer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

#include "ui/static_files.hpp"

namespace ui {

namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
    return s;
}

// The sizes are compared first because this std::equal takes no end for b and would otherwise read
// past a shorter one.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, so a byte above 0x7f has to pass
               // through unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// ---- entity tags ----------------------------------------------------------------------------

struct EntityTag {
    bool weak = false;
    // A view into the parsed field or into the form's etag, valid only as long as that string.
    std::string_view opaque;  // with its quotes
};

// An If-Match / If-None-Match value: "*", or a list of entity tags. Elements that are not
// entity tags match nothing.
struct TagList {
    bool any = false;
    std::vector<EntityTag> tags;
};

// W/"a" gives weak = true and opaque "a" with its quotes. The W is case-sensitive, and the caller
// must have trimmed the text.
std::optional<EntityTag> parseTag(std::string_view s) {
    EntityTag tag;
    if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') {
        tag.weak = true;
        s.remove_prefix(2);
    }
    // The size test keeps a single quote character from counting as both the opening and the
    // closing quote.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    // A quote inside means that two tags ran together without a comma, as in "a" "b".
    if (s.substr(1, s.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
    tag.opaque = s;
    return tag;
}

// The star counts only when it is the whole value; inside a list it is dropped like other elements
// that are no tags.
TagList parseTagList(std::string_view value) {
    TagList list;
    if (trim(value) == "*") {
        list.any = true;
        return list;
    }
    while (!value.empty()) {
        // A comma inside quotes belongs to the tag.
        std::size_t end = 0;
        bool quoted = false;
        for (; end < value.size(); ++end) {
            // An unclosed quote hides the commas after it: "a, "b" is taken as one element, which
            // parseTag then refuses for its inner quote.
            if (value[end] == '"') quoted = !quoted;
            if (value[end] == ',' && !quoted) break;
        }
        if (auto tag = parseTag(trim(value.substr(0, end)))) list.tags.push_back(*tag);
        // Each round drops the comma it stopped at or empties the value, so the loop ends even on
        // ",,".
        value = end < value.size() ? value.substr(end + 1) : std::string_view();
    }
    return list;
}

bool strongMatch(const EntityTag& a, const EntityTag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
// Ignores the weak flags, so W/"a" matches "a".
bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

// Whether the list names the representation whose tag is `current`.
bool listMatches(const TagList& list, const EntityTag& current, bool strong) {
    if (list.any) return true;
    return std::any_of(list.tags.begin(), list.tags.end(),
                       [&](const EntityTag& t) { return strong ? strongMatch(t, current) : weakMatch(t, current); });
}

// ---- dates ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> number(std::string_view s) {
    int v = 0;
    // The digit check is needed besides from_chars, which would accept a leading minus. A value
    // too large for int is refused below.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The result counts from 0, as tm_mon does: "Nov" gives 10. Case matters.
std::optional<int> month(std::string_view s) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (s == kMonths[i]) return static_cast<int>(i);
    return std::nullopt;
}

// "08:49:37" into the fields of tm.
bool clock(std::string_view s, std::tm& tm) {
    // The length is tested first, so the fixed positions below are in range.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    auto h = number(s.substr(0, 2)), m = number(s.substr(3, 2)), sec = number(s.substr(6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *sec;
    return true;
}

// Splits on runs of spaces without yielding empty words, so the padded day in asctime's "Nov  6"
// becomes a plain "6".
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        const auto sp = s.find(' ');
        if (!s.empty()) out.push_back(s.substr(0, sp));
        s = sp == std::string_view::npos ? std::string_view() : s.substr(sp);
    }
    return out;
}

// Takes the clock fields from time and a month counted from 0; the result is in Unix seconds.
std::optional<std::int64_t> fromFields(int year, int mon, int day, const std::tm& time) {
    if (day < 1 || day > 31 || year < 1900 || year > 9999) return std::nullopt;
    std::tm tm = time;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    // timegm normalizes its argument in place, turning 31 Feb into a day in March. The copy keeps
    // the fields as given, so the shift can be noticed.
    std::tm check = tm;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    const std::time_t t = timegm(&tm);
    if (tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon) return std::nullopt;  // 31 Feb
    return static_cast<std::int64_t>(t);
}

}  // namespace

// The number of words and the length of the first select the form: six, four or five words. The
// weekday's name is not compared with the date. The example below, Sun, 06 Nov 1994 08:49:37 GMT,
// gives 784111777.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    const auto w = words(trim(text));
    std::tm time{};
    if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        auto day = w[1].size() == 2 ? number(w[1]) : std::nullopt;
        auto mon = month(w[2]);
        auto year = w[3].size() == 4 ? number(w[3]) : std::nullopt;
        if (!day || !mon || !year || !clock(w[4], time)) return std::nullopt;
        return fromFields(*year, *mon, *day, time);
    }
    if (w.size() == 4 && w[0].size() > 4 && w[0].back() == ',' && w[3] == "GMT") {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year is read as the nearest past
        // century's, as the rule for recipients asks (years 70..99 as 19xx, else 20xx).
        const auto d = w[1];
        // With nine characters and hyphens at 2 and 6, the day, month and year sit at fixed
        // offsets.
        if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
        auto day = number(d.substr(0, 2));
        auto mon = month(d.substr(3, 3));
        auto yy = number(d.substr(7, 2));
        if (!day || !mon || !yy || !clock(w[2], time)) return std::nullopt;
        return fromFields(*yy >= 70 ? 1900 + *yy : 2000 + *yy, *mon, *day, time);
    }
    // This form names no zone; it is read as UTC like the others.
    if (w.size() == 5 && w[0].size() == 3) {
        // asctime: Sun Nov  6 08:49:37 1994
        auto mon = month(w[1]);
        auto day = w[2].size() <= 2 ? number(w[2]) : std::nullopt;
        auto year = w[4].size() == 4 ? number(w[4]) : std::nullopt;
        if (!mon || !day || !year || !clock(w[3], time)) return std::nullopt;
        return fromFields(*year, *mon, *day, time);
    }
    return std::nullopt;
}

namespace {

// ---- content codings ------------------------------------------------------------------------

std::string_view codingName(Coding c) {
    // These names serve both to look a coding up in Accept-Encoding and as the Content-Encoding
    // value sent.
    switch (c) {
        case Coding::Gzip: return "gzip";
        case Coding::Brotli: return "br";
        case Coding::Identity: break;
    }
    return "identity";
}

// The weight Accept-Encoding gives a coding (1000 = q=1); 0 when it is not acceptable.
int weightOf(std::string_view acceptEncoding, std::string_view coding) {
    // Kept apart so that a coding's own entry beats the star in either order: with "*;q=0.5,
    // br;q=0" br weighs 0 and gzip 500.
    std::optional<int> exact, wildcard;
    while (!acceptEncoding.empty()) {
        const auto comma = acceptEncoding.find(',');
        std::string_view item = acceptEncoding.substr(0, comma);
        // The item is cut off before it is examined, so each continue below moves on to the next
        // item instead of meeting the same one again.
        acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view name = trim(item.substr(0, semi));
        int weight = 1000;
        if (semi != std::string_view::npos) {
            std::string_view param = trim(item.substr(semi + 1));
            // An item with a malformed weight or another parameter is skipped whole, as if the
            // coding had not been listed.
            if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
            param = param.substr(2);
            // qvalue: 0[.ddd] or 1[.000]
            const auto dot = param.find('.');
            auto whole = number(param.substr(0, dot));
            if (!whole || *whole > 1) continue;
            std::string frac(dot == std::string_view::npos ? std::string_view() : param.substr(dot + 1));
            if (frac.size() > 3 || !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            // Padding turns the digits into thousandths: for "0.8" the fraction "8" becomes "800"
            // and the weight 800. It also gives stoi three digits even when there was no fraction.
            frac.resize(3, '0');
            weight = *whole * 1000 + std::stoi(frac);
            // Catches values such as 1.5, which pass the test of the whole part but come to 1500.
            if (weight > 1000) continue;
        }
        if (iequals(name, coding)) exact = weight;
        else if (name == "*") wildcard = weight;
    }
    return exact ? *exact : wildcard.value_or(0);
}

// The form to send: the best-weighted compressed form the request accepts, else the bytes as
// they are. A ranged request always gets the identity form (ranges of compressed bytes are a
// different resource's ranges).
std::size_t chooseForm(const StaticRequest& req, const StaticResource& res, bool rangeAsked) {
    if (rangeAsked || req.acceptEncoding.empty()) return 0;
    // Index 0 is the identity form, the fallback. Its own weight in the header is not consulted,
    // so a compressed form with a weight above 0 replaces it.
    std::size_t best = 0;
    int bestWeight = 0;
    for (std::size_t i = 1; i < res.forms.size(); ++i) {
        // A refused form weighs 0 and must not tie with the starting weight, hence the w > 0
        // below. With gzip and br both at 1000 and sizes 300 and 250, br is taken.
        const int w = weightOf(req.acceptEncoding, codingName(res.forms[i].coding));
        // On equal weights the smaller form wins.
        if (w > bestWeight || (w == bestWeight && w > 0 && res.forms[i].size < res.forms[best].size)) {
            best = i;
            bestWeight = w;
        }
    }
    return best;
}

enum class Precondition { Pass, Failed, NotModified };

// The precondition fields, evaluated in their standard order.
Precondition evaluate(const StaticRequest& req, const EntityTag& current, std::optional<std::int64_t> lastModified) {
    // 1. If-Match (strong comparison), else 2. If-Unmodified-Since.
    if (!req.ifMatch.empty()) {
        // A field without a valid tag yields an empty list, which matches nothing, so the request
        // fails here.
        if (!listMatches(parseTagList(req.ifMatch), current, true)) return Precondition::Failed;
    } else if (!req.ifUnmodifiedSince.empty() && lastModified) {
        // A date that cannot be parsed is ignored. Equal seconds pass; only a later modification
        // fails.
        if (auto date = parseHttpDate(req.ifUnmodifiedSince); date && *lastModified > *date) return Precondition::Failed;
    }
    // 3. If-None-Match (weak comparison), else 4. If-Modified-Since.
    if (!req.ifNoneMatch.empty()) {
        // When this field is present but does not match, If-Modified-Since is still left out of
        // account.
        if (listMatches(parseTagList(req.ifNoneMatch), current, false)) return Precondition::NotModified;
    } else if (!req.ifModifiedSince.empty() && lastModified) {
        if (auto date = parseHttpDate(req.ifModifiedSince); date && *lastModified <= *date) return Precondition::NotModified;
    }
    return Precondition::Pass;
}

// 5. If-Range: the range applies only to the representation it names, by a strong tag or by
// the exact Last-Modified date when that is a strong validator (a second older than now).
bool ifRangeHolds(std::string_view ifRange, const EntityTag& current, std::optional<std::int64_t> lastModified,
                  std::int64_t now) {
    ifRange = trim(ifRange);
    if (ifRange.empty()) return true;
    // A weak tag is recognized here but cannot match, so it ends in false rather than being tried
    // as a date.
    if (auto tag = parseTag(ifRange)) return strongMatch(*tag, current);
    auto date = parseHttpDate(ifRange);
    // The dates must be equal, not merely in order. A file changed within the current second could
    // change again under the same date, so that date does not count yet.
    return date && lastModified && *date == *lastModified && *lastModified < now;
}

// last is inclusive: the first 500 bytes of 1234 are "bytes 0-499/1234".
std::string contentRange(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

bool acceptsCoding(std::string_view acceptEncoding, Coding coding) {
    return coding == Coding::Identity || weightOf(acceptEncoding, codingName(coding)) > 0;
}

std::string contentDisposition(std::string_view name) {
    if (name.empty()) return {};
    std::string quoted, encoded;
    // The punctuation that the extended form allows unescaped. The star, the apostrophe and the
    // percent sign are absent because they have a meaning there.
    static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Reading each byte as unsigned keeps c >> 4 within the 16 hex digits for bytes above 0x7f.
    for (unsigned char c : name) {
        // Bytes of multi-byte UTF-8 characters stay in the quoted name unchanged.
        if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') quoted.push_back(static_cast<char>(c));
        // The bound keeps out high bytes that isalnum may accept in some locales; they must be
        // percent-encoded.
        if (std::isalnum(c) && c < 0x80) {
            encoded.push_back(static_cast<char>(c));
        } else if (kAttrChars.find(static_cast<char>(c)) != std::string_view::npos) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            // A space becomes %20, and the two bytes of é become %C3%A9.
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 15]);
        }
    }
    return "inline; filename=\"" + quoted + "\"; filename*=UTF-8''" + encoded;
}

// Field names are compared without regard to case, and the first match is returned as a copy.
std::string StaticAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

StaticAnswer answerStatic(const StaticRequest& req, const StaticResource& res, std::int64_t now) {
    StaticAnswer answer;
    // A HEAD answers as the whole file's GET would, without the body: its Range is not looked at.
    const bool rangeAsked = res.ranges && !req.head && !trim(req.range).empty();
    answer.form = chooseForm(req, res, rangeAsked);
    // The resource needs at least one form; at() throws std::out_of_range on an empty list.
    const Representation& form = res.forms.at(answer.form);
    // Borrows the form's etag, which must carry its quotes, since parsed tags keep theirs.
    const EntityTag current{false, form.etag};
    auto& h = answer.headers;

    // Fields that describe the representation go with 200, 206 and 304 alike.
    auto addValidators = [&] {
        h.emplace_back("ETag", form.etag);
        if (res.lastModified) h.emplace_back("Last-Modified", httpDate(*res.lastModified));
        if (!res.cacheControl.empty()) h.emplace_back("Cache-Control", res.cacheControl);
        // Sent even with the identity form, so that a cache knows another Accept-Encoding may get
        // other bytes.
        if (res.forms.size() > 1) h.emplace_back("Vary", "Accept-Encoding");
    };

    switch (evaluate(req, current, res.lastModified)) {
        case Precondition::Failed:
            // The early returns leave count at 0, so these answers have no body.
            answer.status = 412;
            h.emplace_back("Content-Length", "0");
            return answer;
        case Precondition::NotModified:
            answer.status = 304;
            addValidators();
            return answer;
        case Precondition::Pass: break;
    }

    // These values stand for the whole form and remain when no range was asked, If-Range does not
    // hold, or parseRange asks for the whole.
    std::uint64_t first = 0, count = form.size;
    if (rangeAsked && ifRangeHolds(req.ifRange, current, res.lastModified, now)) {
        const RangeRequest range = parseRange(req.range, form.size);
        if (range.kind == RangeRequest::Kind::Unsatisfiable) {
            answer.status = 416;
            // The star stands in for the range and the size tells the client what it may ask for.
            h.emplace_back("Content-Range", "bytes */" + std::to_string(form.size));
            h.emplace_back("Content-Length", "0");
            return answer;
        }
        if (range.kind == RangeRequest::Kind::Partial) {
            answer.status = 206;
            first = range.range.first;
            // Both ends are inclusive, so 0 to 499 is 500 bytes. parseRange yields first <= last <
            // size, so this cannot wrap.
            count = range.range.last - range.range.first + 1;
            h.emplace_back("Content-Range", contentRange(first, range.range.last, form.size));
        }
    }
    h.emplace_back("Content-Type", res.contentType);
    if (form.coding != Coding::Identity) h.emplace_back("Content-Encoding", std::string(codingName(form.coding)));
    // Written from count before HEAD sets the body to nothing, so a HEAD reports the length that a
    // GET would send.
    h.emplace_back("Content-Length", std::to_string(count));
    addValidators();
    if (res.ranges) h.emplace_back("Accept-Ranges", "bytes");
    // Tells browsers to keep to the Content-Type given rather than guess one from the bytes.
    h.emplace_back("X-Content-Type-Options", "nosniff");
    // A stored file may be HTML or SVG from anyone: it never runs script in our origin.
    if (res.sandbox) h.emplace_back("Content-Security-Policy", "sandbox");
    if (!res.disposition.empty()) h.emplace_back("Content-Disposition", res.disposition);
    answer.first = first;
    answer.count = req.head ? 0 : count;
    return answer;
}

}  // namespace ui
