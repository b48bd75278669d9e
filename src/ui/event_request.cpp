#include "ui/event_request.hpp"

#include <limits>

namespace ui {

namespace {
void require(bool ok, const char* reason) {
    if (!ok) throw ProtocolError(reason);
}

bool isInt(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (!v.is_number_integer()) return false;
    const auto n = v.get<std::int64_t>();
    return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
}

bool isLong(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    return v.is_number_integer();
}

// A field that may be absent but, when present, has the given type.
template <class Check>
void optionalField(const Json& object, const char* name, Check check, const char* reason) {
    auto it = object.find(name);
    require(it == object.end() || check(*it), reason);
}

const auto isString = [](const Json& v) { return v.is_string(); };
const auto isInteger = [](const Json& v) { return isInt(v); };

void checkEvent(const Json& event) {
    require(event.is_object(), "event must be an object");
    optionalField(event, "type", isString, "event type must be a string");
    optionalField(event, "id", isInteger, "event id must be an integer");
    optionalField(event, "box", isInteger, "event box must be an integer");
    optionalField(event, "answer", isString, "event answer must be a string");
    optionalField(event, "token", isString, "event token must be a string");
}

void checkValues(const Json& values) {
    require(values.is_array(), "values must be an array");
    for (const auto& v : values) {
        require(v.is_object(), "each value must be an object");
        auto id = v.find("id");
        require(id != v.end() && isInt(*id), "each value needs an integer id");
        optionalField(v, "text", isString, "value text must be a string");
        optionalField(v, "row", isInteger, "value row must be an integer");
        optionalField(v, "width", isInteger, "value width must be an integer");
        optionalField(v, "height", isInteger, "value height must be an integer");
    }
}
}  // namespace

bool withinDepth(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // whatever is escaped, it does not end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

void checkEventRequest(const Json& request) {
    require(request.is_object(), "event request must be an object");
    auto session = request.find("session");
    require(session != request.end() && session->is_string(), "session must be a string");
    auto seq = request.find("seq");
    require(seq != request.end() && isLong(*seq), "seq must be an integer");
    if (auto e = request.find("event"); e != request.end()) checkEvent(*e);
    if (auto v = request.find("values"); v != request.end()) checkValues(*v);
}

Json parseEventRequest(std::string_view body) {
    require(withinDepth(body, kEventDepthLimit), "event nested too deep");
    Json request = Json::parse(body, nullptr, false);
    require(!request.is_discarded(), "event is not JSON");
    checkEventRequest(request);
    return request;
}

}  // namespace ui
