#pragma once
// An event request as the page sends it, read from the wire into fields: its JSON text, nested
// no deeper than the layer ever sends, with every field of the type the session expects.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/protocol_error.hpp"

namespace ui {

// The longest event body, over POST or as one frame; the page is told it and sends nothing
// longer.
constexpr std::size_t kEventBodyLimit = 1 << 20;

// Nesting of arrays and objects beyond this is refused: the client never comes near it, and
// deeper input would only cost stack wherever the value is walked.
constexpr int kEventDepthLimit = 64;

// What happened on the page: its kind ("click", "timer", "confirm", …; empty when the request
// carries no event), the control it happened to, and the fields some kinds add.
struct PageEvent {
    std::string type;
    std::optional<int> id;
    int box = 0;         // "confirm": the question's box
    std::string answer;  // "confirm": the button chosen
    std::string token;   // "uploaded": the upload's ticket
    bool operator==(const PageEvent&) const = default;
};

// A value the page changed since its last request: an edit's text, a grid's row, a form's size.
struct ValueChange {
    int id = 0;
    std::optional<std::string> text;
    std::optional<int> row;
    std::optional<int> width;
    std::optional<int> height;
    bool operator==(const ValueChange&) const = default;
};

struct EventRequest {
    std::string session;
    long seq = 0;
    std::vector<ValueChange> values;
    PageEvent event;
    bool operator==(const EventRequest&) const = default;
};

// True when the JSON text nests arrays and objects no deeper than the limit (brackets inside
// strings do not count). Says nothing about whether the text is valid JSON.
bool withinDepth(std::string_view text, int limit);

// The event request of that body; throws ProtocolError with a short reason when the body is not
// JSON, nests too deep, or a field has the wrong type. Keys it does not know are ignored; of a
// repeated key the last value counts.
EventRequest parseEventRequest(std::string_view body);

// The request of a body in the plain form the page sends (strings of printable ASCII without
// escapes, integers of up to 18 digits, true, false, null), read straight into its fields;
// nullopt for any other body, valid or not, which parseEventRequest leaves to the full JSON
// parser. Reading the fields directly costs a fraction of building the JSON value.
std::optional<EventRequest> readPlainEventRequest(std::string_view body);

// The event request of a parsed JSON value; throws ProtocolError as parseEventRequest does.
EventRequest eventRequestOf(const nlohmann::json& request);

}  // namespace ui
