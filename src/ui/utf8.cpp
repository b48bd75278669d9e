/*
 * Measures one UTF-8 sequence from its lead byte, and checks a whole string by stepping from
 * sequence to sequence until one fails.
 */
#include "ui/utf8.hpp"

namespace ui {

std::size_t utf8Length(std::string_view bytes, std::size_t at, bool* cutShort) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) len = 3, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) len = 3;
    else if (c == 0xed) len = 3, hi = 0x9f;  // no surrogates
    else if (c >= 0xee && c <= 0xef) len = 3;
    else if (c == 0xf0) len = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) len = 4, hi = 0x8f;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        // Reached only when the bytes before the end fitted, so E0 80 at the end is malformed, not
        // cut short.
        if (at + k >= bytes.size()) {
            if (cutShort) *cutShort = true;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
    }
    return len;
}

bool isUtf8(std::string_view bytes, bool truncated) {
    for (std::size_t i = 0; i < bytes.size();) {
        bool cut = false;
        const std::size_t length = utf8Length(bytes, i, &cut);
        // A lone C3 at the end passes with truncated set and fails without it; a malformed
        // sequence fails either way.
        if (length == 0) return cut && truncated;
        i += length;
    }
    return true;
}

}  // namespace ui
