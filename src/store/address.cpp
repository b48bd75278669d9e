/*
 * Splits PostgreSQL and S3 addresses into their parts, writes the PostgreSQL ones out again as a
 * libpq keyword string, and masks passwords for messages. Both parsers find the scheme, divide the
 * rest with cut and decode the pieces only afterwards, so an escaped separator stays part of its
 * value. A malformed piece ends in std::invalid_argument through malformed, which masks the
 * address before quoting it. checkAddress runs the same parsing and quoting on a PostgreSQL
 * address and drops the result, so their errors show without a connection.
 */
#include "store/address.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>

namespace store {

namespace {

constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kS3Schemes[] = {"s3://", "s3s://"};
constexpr const char* kMask = "***";

template <std::size_t N>
std::optional<std::size_t> schemeLength(std::string_view address, const std::string_view (&schemes)[N]) {
    for (std::string_view s : schemes) {
        if (address.size() >= s.size() &&
            std::equal(s.begin(), s.end(), address.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return s.size();
    }
    return std::nullopt;
}

// The URI without its scheme, cut where the parser cuts it: the query from the first "?", the
// user part up to the last "@" before it. The masking uses the same cuts, so whatever the parser
// takes for the password is what gets masked.
struct UriParts {
    std::string_view userInfo;  // empty when there is no "@"
    // The flags tell an absent part from an empty one: "@h" has a user part, though an empty one,
    // and maskPassword needs this to write the "@" and "?" back.
    bool hasUserInfo = false;
    std::string_view hostAndPath;
    std::string_view query;
    bool hasQuery = false;
};

// For "u:p@ss@h/db?x=1" the query is "x=1", the user part "u:p@ss" and the rest "h/db". The views
// point into the caller's text and are valid only as long as it is.
UriParts cut(std::string_view rest) {
    UriParts p;
    std::string_view head = rest;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        head = rest.substr(0, q);
        p.query = rest.substr(q + 1);
        p.hasQuery = true;
    }
    if (const auto at = head.rfind('@'); at != std::string_view::npos) {
        p.userInfo = head.substr(0, at);
        p.hasUserInfo = true;
        p.hostAndPath = head.substr(at + 1);
    } else {
        p.hostAndPath = head;
    }
    return p;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// maskPassword reports nothing through this function, so building the message cannot recurse,
// however broken the address is.
[[noreturn]] void malformed(std::string_view uri, const std::string& why) {
    const char* kind = schemeLength(uri, kS3Schemes) ? "the object store address " : "the PostgreSQL address ";
    throw std::invalid_argument(kind + maskPassword(uri) + " is malformed: " + why);
}

// Replaces each %-escape by its byte, so "a%20b" becomes "a b"; a "+" stays a plus. The parameter
// uri serves only the error message, and what names the part in it.
std::string decode(std::string_view uri, std::string_view part, const std::string& what) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out += part[i];
            continue;
        }
        // An escape needs two more characters: in "%4" the index is 0 and 0 + 2 reaches the size
        // 2, so it is cut off.
        if (i + 2 >= part.size()) malformed(uri, "a cut-off %-escape in the " + what);
        const int a = hexValue(part[i + 1]), b = hexValue(part[i + 2]);
        if (a < 0 || b < 0) malformed(uri, "a bad %-escape in the " + what);
        const char c = static_cast<char>(a * 16 + b);
        // A C string ends at a NUL, so whatever followed it would be lost to a C library such as
        // libpq.
        if (c == '\0') malformed(uri, "a NUL character in the " + what);
        out += c;
        i += 2;
    }
    return out;
}

// For masking only: a key decoded without complaint, so that pass%77ord is a password too.
std::string looseDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // %77 is 7 * 16 + 7 = 119, the letter "w". A bad escape stays as plain text instead of
        // throwing, because malformed itself relies on the masking.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        }
    }
    return out;
}

// The name goes into the keyword string unquoted, so a space or "=" in it would change how the
// string is split.
bool isKeyword(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The length is checked before the conversion, which keeps std::stol from overflowing; "65536"
// passes that check and fails the range.
bool isPort(std::string_view port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long n = std::stol(std::string(port));
    return n >= 1 && n <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port checked, the host decoded.
std::pair<std::string, std::string> hostAndPort(std::string_view uri, std::string_view hostPort) {
    std::string host;
    std::string_view port;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) malformed(uri, "an IPv6 host without its \"]\"");
        // In "[::1]:5432" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and ":5432" is left for the port. The text between the brackets is taken without
        // decoding.
        host = std::string(hostPort.substr(1, close - 1));
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty() && after.front() != ':') malformed(uri, "text after the IPv6 host");
        if (!after.empty()) port = after.substr(1);
        if (host.empty()) malformed(uri, "an empty IPv6 host");
        if (!after.empty() && port.empty()) malformed(uri, "an empty port");
    } else {
        // Without a colon the position is npos, and substr then takes the whole text as the host.
        const auto colon = hostPort.rfind(':');
        host = decode(uri, hostPort.substr(0, colon), "host");
        if (colon != std::string_view::npos) {
            port = hostPort.substr(colon + 1);
            if (port.empty()) malformed(uri, "an empty port");
        }
        if (host.find_first_of(" \t\r\n") != std::string::npos) malformed(uri, "white space in the host");
    }
    if (!port.empty() && !isPort(port)) malformed(uri, "the port is not a number from 1 to 65535");
    return {host, std::string(port)};
}

// The query's "key=value" items, each decoded; keys are lower-case letters and "_".
std::vector<std::pair<std::string, std::string>> parameters(std::string_view uri, std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    if (q.empty()) return out;
    // Items are split before they are decoded, so a value may hold "&" as %26. Empty items are
    // refused: "a=1&" leaves one after the "&" that has no "=".
    while (true) {
        const auto amp = q.find('&');
        const std::string_view item = q.substr(0, amp);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) malformed(uri, "a parameter without \"=\"");
        std::string key = decode(uri, item.substr(0, eq), "parameter name");
        if (!isKeyword(key)) malformed(uri, "a parameter name other than lower-case letters and \"_\"");
        std::string value = decode(uri, item.substr(eq + 1), "parameter " + key);
        out.emplace_back(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        q = q.substr(amp + 1);
    }
    return out;
}

// libpq's quoting of one value, and one more layer for SOCI: its backend splits the string at
// white space before libpq sees it, except inside a value that starts with a double quote, whose
// quotes it drops. So a value with white space travels as ="'...'", any other as ='...'.
std::string quoted(std::string_view key, const std::string& value) {
    std::string v = "'";
    for (char c : value) {
        // Inside libpq's single quotes a backslash or a quote needs a backslash before it: it's
        // becomes 'it\'s'.
        if (c == '\\' || c == '\'') v += '\\';
        v += c;
    }
    v += '\'';
    const bool spaced = std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c); });
    // An empty value has no white space and comes out as key='', which libpq reads as an empty
    // string.
    if (!spaced) return std::string(key) + "=" + v;
    if (value.find('"') != std::string::npos)
        throw std::invalid_argument("the PostgreSQL " + std::string(key) +
                                    " holds both white space and a double quote, which the driver cannot pass on");
    return std::string(key) + "=\"" + v + "\"";
}

}  // namespace

bool isPostgresAddress(std::string_view address) { return schemeLength(address, kPostgresSchemes).has_value(); }

bool isS3Address(std::string_view address) { return schemeLength(address, kS3Schemes).has_value(); }

// Host, port, user and database name may each be missing and then stay empty, which keywordForm
// takes as not given.
PostgresAddress parsePostgresAddress(std::string_view uri) {
    const auto scheme = schemeLength(uri, kPostgresSchemes);
    if (!scheme) malformed(uri, "it does not start with postgresql://");
    const UriParts parts = cut(uri.substr(*scheme));
    PostgresAddress a;

    if (parts.hasUserInfo) {
        const std::string_view info = parts.userInfo;
        // The first colon divides the two, so "u:a:b@h" gives user "u" and password "a:b".
        const auto colon = info.find(':');
        a.user = decode(uri, info.substr(0, colon), "user name");
        if (colon != std::string_view::npos) {
            a.password = decode(uri, info.substr(colon + 1), "password");
            // Set even for an empty password, so that "u:@h" differs from "u@h": keywordForm
            // passes the first on as an empty password and leaves out the second.
            a.hasPassword = true;
        }
    }

    std::string_view hostPort = parts.hostAndPath;
    if (const auto slash = hostPort.find('/'); slash != std::string_view::npos) {
        const std::string_view path = hostPort.substr(slash + 1);
        if (path.find('/') != std::string_view::npos) malformed(uri, "the database name holds a \"/\"");
        a.dbname = decode(uri, path, "database name");
        hostPort = hostPort.substr(0, slash);
    }
    std::tie(a.host, a.port) = hostAndPort(uri, hostPort);

    if (parts.hasQuery) a.params = parameters(uri, parts.query);
    return a;
}

// Unlike a PostgreSQL address, this one must have both key halves, a host and a bucket; only the
// port and the region may be left out.
S3Address parseS3Address(std::string_view uri) {
    const auto scheme = schemeLength(uri, kS3Schemes);
    if (!scheme) malformed(uri, "it does not start with s3:// or s3s://");
    const UriParts parts = cut(uri.substr(*scheme));
    S3Address a;
    a.tls = *scheme == kS3Schemes[1].size();
    if (!parts.hasUserInfo) malformed(uri, "it has no ACCESS:SECRET@ before the host");
    const auto colon = parts.userInfo.find(':');
    if (colon == std::string_view::npos) malformed(uri, "the key has no \":\" between its access key and its secret");
    a.accessKey = decode(uri, parts.userInfo.substr(0, colon), "access key");
    a.secretKey = decode(uri, parts.userInfo.substr(colon + 1), "secret key");
    if (a.accessKey.empty() || a.secretKey.empty()) malformed(uri, "an empty access key or secret key");

    // The user part is already cut off here, so a "/" inside the secret key does not end the host.
    const auto slash = parts.hostAndPath.find('/');
    if (slash == std::string_view::npos) malformed(uri, "it names no bucket");
    std::tie(a.host, a.port) = hostAndPort(uri, parts.hostAndPath.substr(0, slash));
    if (a.host.empty()) malformed(uri, "an empty host");
    if (a.port.empty()) a.port = a.tls ? "443" : "80";
    a.bucket = std::string(parts.hostAndPath.substr(slash + 1));
    // One closing slash is allowed: "/files/" names the bucket "files". A deeper path keeps its
    // "/" and fails the check below, as does a %-escape, since the bucket is not decoded.
    if (!a.bucket.empty() && a.bucket.back() == '/') a.bucket.pop_back();
    const bool bucketOk = a.bucket.size() >= 3 && a.bucket.size() <= 63 &&
                          std::all_of(a.bucket.begin(), a.bucket.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
                          });
    if (!bucketOk) malformed(uri, "the bucket is not 3 to 63 of a-z, 0-9, \"-\" and \".\"");

    if (parts.hasQuery) {
        for (auto& [key, value] : parameters(uri, parts.query)) {
            if (key != "region") malformed(uri, "the only parameter it takes is region");
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                }))
                malformed(uri, "the region is not letters, digits, \"-\" and \"_\"");
            // When region is given more than once, the last one stays.
            a.region = std::move(value);
        }
    }
    return a;
}

std::string S3Address::endpoint() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + port;
}

// The password a connection would use, by the same precedence as keywordForm: the user part's
// first, even when empty, otherwise the last password parameter.
std::string PostgresAddress::secret() const {
    if (hasPassword) return password;
    std::string found;
    for (const auto& [k, v] : params)
        if (k == "password") found = v;
    return found;
}

std::string keywordForm(const PostgresAddress& a) {
    // libpq takes the last of a repeated keyword: the URI's own parts come after the parameters,
    // so they win over the same keyword given again as a parameter.
    std::vector<std::pair<std::string, std::string>> kv;
    bool timeout = false;
    for (const auto& [k, v] : a.params) {
        timeout = timeout || k == "connect_timeout";
        kv.emplace_back(k, v);
    }
    if (!a.host.empty()) kv.emplace_back("host", a.host);
    if (!a.port.empty()) kv.emplace_back("port", a.port);
    if (!a.dbname.empty()) kv.emplace_back("dbname", a.dbname);
    if (!a.user.empty()) kv.emplace_back("user", a.user);
    if (a.hasPassword) kv.emplace_back("password", a.password);
    // Unless the address sets its own connect_timeout, an attempt to connect gives up after 10
    // seconds rather than waiting as long as the system does.
    if (!timeout) kv.emplace_back("connect_timeout", "10");
    std::string out;
    for (const auto& [k, v] : kv) {
        if (!out.empty()) out += ' ';
        out += quoted(k, v);
    }
    return out;
}

std::string maskPassword(std::string_view address) {
    auto scheme = schemeLength(address, kPostgresSchemes);
    if (!scheme) scheme = schemeLength(address, kS3Schemes);
    if (scheme) {
        const UriParts p = cut(address.substr(*scheme));
        std::string out(address.substr(0, *scheme));
        if (p.hasUserInfo) {
            const auto colon = p.userInfo.find(':');
            out += p.userInfo.substr(0, colon);
            if (colon != std::string_view::npos) out += std::string(":") + kMask;
            out += '@';
        }
        out += p.hostAndPath;
        if (p.hasQuery) {
            out += '?';
            std::string_view q = p.query;
            for (bool first = true;; first = false) {
                const auto amp = q.find('&');
                const std::string_view item = q.substr(0, amp);
                if (!first) out += '&';
                const auto eq = item.find('=');
                // The name is compared decoded but copied as it was written; an item without "="
                // is copied whole.
                if (eq != std::string_view::npos && looseDecode(item.substr(0, eq)) == "password")
                    out += std::string(item.substr(0, eq + 1)) + kMask;
                else
                    out += item;
                if (amp == std::string_view::npos) break;
                q = q.substr(amp + 1);
            }
        }
        return out;
    }
    // A keyword form: password=value, the value quoted or not.
    std::string out(address);
    for (std::size_t pos = 0; (pos = out.find("password", pos)) != std::string::npos;) {
        // Eight is the length of "password". The word counts only at the start of a word and
        // before an "=", with spaces allowed between, so a value that merely contains it is left
        // alone.
        std::size_t i = pos + 8;
        const bool startsWord = pos == 0 || std::isspace(static_cast<unsigned char>(out[pos - 1]));
        while (i < out.size() && out[i] == ' ') ++i;
        if (!startsWord || i >= out.size() || out[i] != '=') {
            pos += 8;
            continue;
        }
        ++i;
        while (i < out.size() && out[i] == ' ') ++i;
        std::size_t end = i;
        if (end < out.size() && (out[end] == '\'' || out[end] == '"')) {
            const char quote = out[end];
            // A backslash skips the character after it, so an escaped quote does not end the value
            // early.
            ++end;
            while (end < out.size() && out[end] != quote) end += out[end] == '\\' ? 2 : 1;
            // Takes in the closing quote. With no closing quote, or a backslash at the very end,
            // the position would lie past the text, and the cap brings it back to its size.
            end = std::min(end + 1, out.size());
        } else {
            while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end]))) ++end;
        }
        out.replace(i, end - i, kMask);
        // Goes on after the mask's three characters, so a later password in the same string is
        // masked too; a mask of another length needs this number changed.
        pos = i + 3;
    }
    return out;
}

void checkAddress(std::string_view address) {
    if (address.empty()) throw std::invalid_argument("the database address is empty");
    if (isPostgresAddress(address)) {
        // Called for its exceptions alone: besides the parse errors, quoted refuses a value with
        // both white space and a double quote.
        keywordForm(parsePostgresAddress(address));
        return;
    }
    const auto scheme = address.find("://");
    if (scheme != std::string_view::npos && scheme > 0 &&
        std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(scheme),
                    [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        throw std::invalid_argument("unsupported database address " + maskPassword(address) +
                                    ": give a SQLite file or a postgresql:// URI");
}

}  // namespace store
