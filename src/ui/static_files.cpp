#include "ui/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace ui {

namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decoded path segment may only name an entry directly inside its parent folder.
bool isSafeSegment(const std::string& seg) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// True when `inner` is `outer` itself or lies below it; both must be canonical.
bool isWithin(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The regular file at `relative` opened for reading, the kernel resolving the path beneath the
// folder: no component may leave it (by "..", an absolute link or a link that points outside).
// One call instead of resolving both paths component by component. Empty when the file is
// missing, is no regular file or lies outside; `unsupported` when the kernel cannot resolve so.
UniqueFd openBeneath(const fs::path& folder, const std::string& relative, bool& unsupported) {
    unsupported = false;
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    open_how how{};
    // Non-blocking, so that a FIFO put in the folder cannot hold the thread in open().
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    UniqueFd file(static_cast<int>(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how)));
    if (!file) {
        // Older kernels lack the call; some sandboxes refuse calls they do not know.
        unsupported = errno == ENOSYS || errno == EPERM;
        return {};
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return file;
}

// The same question by resolved paths, where the kernel cannot answer it.
bool isRegularFileWithin(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(file, ec))) return false;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(file, ec);
    return !ec && isWithin(root, real);
}

// Returns the part of `path` (no leading slash) below the mount, or nullopt when the mount
// does not cover it. A bare "files" counts as covered so it can be refused as a folder.
std::optional<std::string_view> matchMount(std::string_view path, std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) return path;
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return rest;
    if (rest.front() != '/') return std::nullopt;
    return rest.substr(1);
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
    return s;
}

// Parses a non-empty run of decimal digits; nullopt on anything else or on overflow.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array kTypes{
    TypeEntry{"html", "text/html; charset=utf-8"},
    TypeEntry{"htm", "text/html; charset=utf-8"},
    TypeEntry{"css", "text/css; charset=utf-8"},
    TypeEntry{"js", "text/javascript; charset=utf-8"},
    TypeEntry{"mjs", "text/javascript; charset=utf-8"},
    TypeEntry{"json", "application/json"},
    TypeEntry{"txt", "text/plain; charset=utf-8"},
    TypeEntry{"xml", "application/xml"},
    TypeEntry{"svg", "image/svg+xml"},
    TypeEntry{"png", "image/png"},
    TypeEntry{"jpg", "image/jpeg"},
    TypeEntry{"jpeg", "image/jpeg"},
    TypeEntry{"gif", "image/gif"},
    TypeEntry{"bmp", "image/bmp"},
    TypeEntry{"ico", "image/x-icon"},
    TypeEntry{"webp", "image/webp"},
    TypeEntry{"mp3", "audio/mpeg"},
    TypeEntry{"ogg", "audio/ogg"},
    TypeEntry{"wav", "audio/wav"},
    TypeEntry{"wma", "audio/x-ms-wma"},
    TypeEntry{"flac", "audio/flac"},
    TypeEntry{"m4a", "audio/mp4"},
    TypeEntry{"mp4", "video/mp4"},
    TypeEntry{"avi", "video/x-msvideo"},
    TypeEntry{"wmv", "video/x-ms-wmv"},
    TypeEntry{"rmvb", "application/vnd.rn-realmedia-vbr"},
    TypeEntry{"webm", "video/webm"},
    TypeEntry{"pdf", "application/pdf"},
    TypeEntry{"doc", "application/msword"},
    TypeEntry{"xls", "application/vnd.ms-excel"},
    TypeEntry{"ppt", "application/vnd.ms-powerpoint"},
    TypeEntry{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    TypeEntry{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    TypeEntry{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    TypeEntry{"zip", "application/zip"},
    TypeEntry{"apk", "application/vnd.android.package-archive"},
    TypeEntry{"swf", "application/x-shockwave-flash"},
    TypeEntry{"woff", "font/woff"},
    TypeEntry{"woff2", "font/woff2"},
    TypeEntry{"ttf", "font/ttf"},
    TypeEntry{"wasm", "application/wasm"},
};

void appendHex(std::string& out, std::uint64_t value) {
    std::array<char, 16> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, 16);
    (void)ec;  // 16 hex digits always fit a 64-bit value
    out.append(buf.data(), end);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

StaticLookup lookupStatic(const std::vector<StaticMount>& mounts, std::string_view target) {
    StaticLookup result;
    if (auto cut = target.find_first_of("?#"); cut != std::string_view::npos) {
        target = target.substr(0, cut);
    }
    if (target.empty() || target.front() != '/') return result;
    const std::string_view path = target.substr(1);

    // The longest matching prefix wins, so a nested mount is not shadowed by its parent.
    std::optional<std::string_view> rest;
    for (const StaticMount& m : mounts) {
        auto r = matchMount(path, m.prefix);
        if (r && (!result.mount || m.prefix.size() > result.mount->prefix.size())) {
            result.mount = &m;
            rest = r;
        }
    }
    if (!result.mount) return result;
    result.kind = StaticLookup::Kind::NotFound;

    // Segments are split on raw slashes first, so an encoded "%2f" can never become a separator.
    if (rest->empty() || rest->find('\\') != std::string_view::npos) return result;
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        std::size_t slash = rest->find('/', start);
        auto decoded = percentDecode(rest->substr(start, slash == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : slash - start));
        if (!decoded || !isSafeSegment(*decoded)) return result;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    fs::path file = result.mount->folder;
    std::string relative;
    for (const std::string& seg : segments) {
        file /= seg;
        if (!relative.empty()) relative.push_back('/');
        relative += seg;
    }

    if (result.mount->source) {
        result.kind = StaticLookup::Kind::Found;
        result.relative = std::move(relative);
        return result;
    }
    bool unsupported = false;
    UniqueFd opened = openBeneath(result.mount->folder, relative, unsupported);
    if (!opened && !(unsupported && isRegularFileWithin(result.mount->folder, file))) return result;

    result.kind = StaticLookup::Kind::Found;
    if (opened) result.opened = std::make_shared<UniqueFd>(std::move(opened));
    result.file = std::move(file);
    result.relative = std::move(relative);
    return result;
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    using Kind = RangeRequest::Kind;
    const RangeRequest whole{};
    const RangeRequest unsatisfiable{Kind::Unsatisfiable, {}};

    header = trimOws(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size() || !equalsIgnoreCase(header.substr(0, unit.size()), unit)) {
        return whole;
    }
    std::string_view ranges = trimOws(header.substr(unit.size()));
    if (ranges.find(',') != std::string_view::npos) return whole;
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = ranges.substr(0, dash);
    const std::string_view b = ranges.substr(dash + 1);

    if (a.empty()) {
        // Suffix range: the last n bytes.
        auto n = parseNumber(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) return unsatisfiable;
        if (*n >= size) return {Kind::Partial, {0, size - 1}};
        return {Kind::Partial, {size - *n, size - 1}};
    }

    auto first = parseNumber(a);
    if (!first) return whole;
    std::uint64_t last = 0;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else {
        auto parsed = parseNumber(b);
        if (!parsed) return whole;
        if (*parsed < *first) return unsatisfiable;
        last = *parsed;
    }
    if (size == 0 || *first >= size) return unsatisfiable;
    return {Kind::Partial, {*first, std::min(last, size - 1)}};
}

std::string_view contentTypeFor(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    if (ext.size() < 2) return "application/octet-stream";
    ext.erase(0, 1);
    for (const TypeEntry& e : kTypes) {
        if (equalsIgnoreCase(ext, e.ext)) return e.type;
    }
    return "application/octet-stream";
}

std::string makeEtag(std::uint64_t size, std::int64_t mtimeNs) {
    std::string tag = "\"";
    appendHex(tag, size);
    tag.push_back('-');
    // Times before 1970 are written as their two's-complement bits so the tag stays one token.
    appendHex(tag, static_cast<std::uint64_t>(mtimeNs));
    tag.push_back('"');
    return tag;
}

std::string httpDate(std::int64_t unixSeconds) {
    // Names are spelled out here rather than taken from strftime, which follows the locale.
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // A year outside 0..9999 has no four-digit form; answer with an empty string then.
    if (!gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900 || tm.tm_wday < 0 ||
        tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
        return {};
    }
    std::array<char, 40> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace ui
