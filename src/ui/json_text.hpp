#pragma once
// JSON as the text that goes on the wire.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ui {

using Json = nlohmann::json;

// A JSON value as its text. Text that reached us from outside may not be valid UTF-8: it is
// replaced there rather than let break the answer.
inline std::string jsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The body of a refused request: {"error":"<reason>"}.
inline std::string errorText(const std::string& reason) { return jsonText(Json{{"error", reason}}); }

// Appends the text as a JSON string, byte for byte what jsonText(Json(text)) gives, without
// building the value: answers write their most frequent parts (a changed caption) this way.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace ui
