/*
 * Decodes UTF-8 one sequence at a time, and repairs, shortens or percent-encodes text.
 * takeCodePoint shortens the caller's view only when it succeeds, so validUtf8 and utf8Prefix
 * learn a sequence's length from how much the view shrank. percentEncode works on plain bytes and
 * needs no decoding.
 */
#include "store/text.hpp"

namespace store {

std::optional<char32_t> takeCodePoint(std::string_view& text) {
    if (text.empty()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t c = 0, least = 0;
    if (lead < 0x80) {
        length = 1, c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // least is the smallest value that needs this many bytes: E0 80 80 decodes to 0, below
        // 0x800, and is refused as overlong.
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    text.remove_prefix(length);
    return c;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::string_view before = text;
        if (takeCodePoint(text)) {
            out.append(before.data(), before.size() - text.size());
        } else {
            // The failed call left the view as it was, so dropping one byte keeps the loop moving;
            // a text ending in E2 82 gets two replacements.
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    std::string_view rest = text;
    std::size_t kept = 0;
    while (!rest.empty()) {
        const std::string_view before = rest;
        if (!takeCodePoint(rest)) break;
        const std::size_t length = before.size() - rest.size();
        // With maxBytes 4, "a€€" keeps 1 + 3 bytes and stops, as the second € would make 7.
        if (kept + length > maxBytes) break;
        kept += length;
    }
    return text.substr(0, kept);
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, since a negative char would index hex out of range; "é" becomes %C3%A9.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace store
