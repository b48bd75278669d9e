#pragma once
// Reading the gateway's XML answers: the text of named elements, entities decoded. The answers
// are flat and known (errors, listings, multipart replies), so elements are found by name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::s3xml {

// The decoded text of the first <name>...</name> in xml; nullopt when there is none.
std::optional<std::string> text(std::string_view xml, std::string_view name);

// The inner XML of every <name>...</name> in xml, in order.
std::vector<std::string_view> elements(std::string_view xml, std::string_view name);

// Escapes &, <, >, " for an element's text.
std::string escape(std::string_view text);

}  // namespace store::s3xml
