#pragma once
// UTF-8 as the two engines take it: PostgreSQL refuses a text that is not well-formed, SQLite
// keeps any bytes, so text from outside is made well-formed before either sees it.
#include <optional>
#include <string>
#include <string_view>

namespace store {

// The code point at the front of text, which it then leaves; nothing when text does not start
// with a well-formed UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF are not).
std::optional<char32_t> takeCodePoint(std::string_view& text);

// The text with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The longest start of a well-formed text that has at most maxBytes bytes (no character cut).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Every byte but RFC 3986's unreserved ones (letters, digits, - . _ ~) written %XX, as URLs and
// the object store's signed requests both want; a '/' stays as it is when keepSlash.
std::string percentEncode(std::string_view text, bool keepSlash = false);

}  // namespace store
