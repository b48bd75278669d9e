#pragma once
// Reading an event request from the wire: its JSON text, nested no deeper than the layer ever
// sends, with every field of the type the session expects.
#include <cstddef>
#include <optional>
#include <string_view>

#include "ui/session.hpp"

namespace ui {

// The longest event body, over POST or as one frame; the page is told it and sends nothing
// longer.
constexpr std::size_t kEventBodyLimit = 1 << 20;

// Nesting of arrays and objects beyond this is refused: the client never comes near it, and
// deeper input would only cost stack wherever the value is walked.
constexpr int kEventDepthLimit = 64;

// True when the JSON text nests arrays and objects no deeper than the limit (brackets inside
// strings do not count). Says nothing about whether the text is valid JSON.
bool withinDepth(std::string_view text, int limit);

// The value of a JSON text in the plain form the page sends (objects, arrays, strings of
// printable ASCII without escapes, integers of up to 18 digits, true, false, null) read as
// Json::parse reads it (a number >= 0 unsigned, a repeated key's last value kept), nesting no
// deeper than the limit; nullopt for any other text, valid JSON or not, which is left to
// Json::parse. Reading these directly costs a fraction of the general parser.
std::optional<Json> readPlainJson(std::string_view text, int depthLimit = kEventDepthLimit);

// The event request of that body; throws ProtocolError with a short reason when the body is not
// JSON, nests too deep, or a field has the wrong type.
Json parseEventRequest(std::string_view body);

// Throws ProtocolError when a field of the request has the wrong type or range.
void checkEventRequest(const Json& request);

}  // namespace ui
