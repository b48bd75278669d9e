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

namespace {
class PlainJsonReader {
public:
    PlainJsonReader(std::string_view text, int depthLimit) : text_(text), depthLimit_(depthLimit) {}

    std::optional<Json> read() {
        Json v;
        if (!value(v, 0)) return std::nullopt;
        skipSpace();
        if (at_ != text_.size()) return std::nullopt;
        return v;
    }

private:
    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }
    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool take(char c) {
        skipSpace();
        if (!more() || peek() != c) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool value(Json& out, int depth) {
        skipSpace();
        if (!more()) return false;
        switch (peek()) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': out = true; return word("true");
            case 'f': out = false; return word("false");
            case 'n': out = nullptr; return word("null");
            default: return number(out);
        }
    }

    bool object(Json& out, int depth) {
        if (depth > depthLimit_) return false;
        ++at_;
        out = Json::object();
        if (take('}')) return true;
        do {
            skipSpace();
            std::string key;
            if (!more() || peek() != '"' || !string(key) || !take(':')) return false;
            Json v;
            if (!value(v, depth)) return false;
            out[key] = std::move(v);  // a repeated key: the last value stays
        } while (take(','));
        return take('}');
    }

    bool array(Json& out, int depth) {
        if (depth > depthLimit_) return false;
        ++at_;
        out = Json::array();
        if (take(']')) return true;
        do {
            Json v;
            if (!value(v, depth)) return false;
            out.push_back(std::move(v));
        } while (take(','));
        return take(']');
    }

    // Printable ASCII only: an escape or any other byte is left to the full parser.
    bool string(std::string& out) {
        const std::size_t start = ++at_;
        while (more() && peek() != '"') {
            if (peek() < 0x20 || peek() > 0x7e || peek() == '\\') return false;
            ++at_;
        }
        if (!more()) return false;
        out.assign(text_.substr(start, at_ - start));
        ++at_;
        return true;
    }

    bool number(Json& out) {
        const bool negative = peek() == '-';
        if (negative) ++at_;
        const std::size_t start = at_;
        std::uint64_t n = 0;
        for (; more() && peek() >= '0' && peek() <= '9'; ++at_) n = n * 10 + static_cast<std::uint64_t>(peek() - '0');
        const std::size_t digits = at_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
        if (negative)
            out = -static_cast<std::int64_t>(n);
        else
            out = n;
        return true;
    }

    std::string_view text_;
    int depthLimit_;
    std::size_t at_ = 0;
};
}  // namespace

std::optional<Json> readPlainJson(std::string_view text, int depthLimit) { return PlainJsonReader(text, depthLimit).read(); }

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
    std::optional<Json> plain = readPlainJson(body);
    Json request = plain ? std::move(*plain) : Json::parse(body, nullptr, false);
    require(!request.is_discarded(), "event is not JSON");
    checkEventRequest(request);
    return request;
}

}  // namespace ui
