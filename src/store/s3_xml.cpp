/*
 * Finds elements in XML by plain text search rather than by building a tree, and translates
 * entities both ways. Searches go through inner, which returns a view of the content and the
 * position after the closing tag. The elements function repeats that from position to position,
 * while text takes the first match and decodes it. Views point into the caller's XML, so that
 * buffer must outlive them.
 */
#include "store/s3_xml.hpp"

#include <charconv>

namespace store::s3xml {

namespace {

// Writes cp as one to four UTF-8 bytes, six bits to each continuation byte: 0xE9 becomes 0xC3
// 0xA9. The caller has already refused values above 0x10FFFF.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One entity at the start of s ("&amp;", "&#38;", "&#x26;"); its length, 0 when it is none.
std::size_t entity(std::string_view s, std::string& out) {
    const auto semi = s.find(';');
    // The longest code points without leading zeros, "&#1114111;" and "&#x10FFFF;", have their
    // semicolon at index 9, so they fit. A bare "&" is not paired with a distant semicolon.
    if (semi == std::string_view::npos || semi > 10) return 0;
    const std::string_view name = s.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : named) {
        if (name == n) {
            out += c;
            return semi + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#') return 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    unsigned long cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // The number must use up all the digits, so "&#12z;" is refused, as are "&#x;" and a value
    // that overflows. Nothing has been appended to out by then.
    if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF) return 0;
    appendUtf8(out, cp);
    return semi + 1;
}

std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // An "&" that starts no known entity is copied as it stands. Decoded output is not scanned
        // again, so "&amp;lt;" yields "&lt;" and not "<".
        if (s[i] == '&') {
            if (const std::size_t n = entity(s.substr(i), out)) {
                i += n;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// The inner XML of the first <name>...</name> from pos on, and where its closing tag ends.
std::optional<std::pair<std::string_view, std::size_t>> inner(std::string_view xml, std::string_view name,
                                                              std::size_t pos) {
    // The brackets are part of the search, so looking for "Key" does not stop at "<KeyCount>".
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    const auto start = xml.find(open, pos);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + open.size();
    const auto end = xml.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{xml.substr(from, end - from), end + close.size()};
}

}  // namespace

std::vector<std::string_view> elements(std::string_view xml, std::string_view name) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
        const auto found = inner(xml, name, pos);
        if (!found) break;
        out.push_back(found->first);
        // Resuming after the closing tag moves pos forward on each round, which ends the loop.
        pos = found->second;
    }
    return out;
}

std::optional<std::string> text(std::string_view xml, std::string_view name) {
    const auto found = inner(xml, name, 0);
    if (!found) return std::nullopt;
    return decode(found->first);
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace store::s3xml
