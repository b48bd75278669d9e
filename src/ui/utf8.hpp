#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
#include <cstddef>
#include <string_view>

namespace ui {

// The length of the well-formed sequence that starts at bytes[at], or 0 where there is none.
// A sequence good so far but cut short by the end of `bytes` is 0 too, and sets *cutShort.
std::size_t utf8Length(std::string_view bytes, std::size_t at, bool* cutShort = nullptr);

// Whether the bytes are UTF-8; a sequence cut short by the end of `bytes` counts as whole when
// `truncated` (the bytes are the start of a longer file).
bool isUtf8(std::string_view bytes, bool truncated = false);

}  // namespace ui
