/*
 * Turns the JSON text of an event into an EventRequest along two paths that have to agree.
 * parseEventRequest first tries PlainEventReader, which walks the bytes once and fills the fields
 * as it goes. When that gives up, the text is scanned for depth, parsed into a JSON value, checked
 * field by field and then copied out. Giving up is not a refusal, which is left to the second
 * path, so a new field belongs in the reader, the checks and the copying alike.
 */
#include "ui/event_request.hpp"

#include <cstdint>
#include <limits>

namespace ui {

using Json = nlohmann::json;

namespace {
void require(bool ok, const char* reason) {
    if (!ok) throw ProtocolError(reason);
}

bool isInt(const Json& v) {
    // The parser stores a number without a minus sign as unsigned, so it is compared as such; read
    // as signed first, 18446744073709551615 would turn into -1 and pass.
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
    // A field present as null is not absent: it fails the type check, so "token": null is refused.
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
        // The id is the one field a value can't do without. Whether it names a control, or a row
        // or size makes sense, is not checked here: negative numbers pass.
        require(id != v.end() && isInt(*id), "each value needs an integer id");
        optionalField(v, "text", isString, "value text must be a string");
        optionalField(v, "row", isInteger, "value row must be an integer");
        optionalField(v, "width", isInteger, "value width must be an integer");
        optionalField(v, "height", isInteger, "value height must be an integer");
    }
}
}  // namespace

namespace {
// Reads the request's fields straight from the text while it keeps to the plain form; any
// other byte, a field of another type or a missing one makes it give up (false), and the full
// parser reads the body instead.
class PlainEventReader {
public:
    explicit PlainEventReader(std::string_view text) : text_(text) {}

    std::optional<EventRequest> read() {
        EventRequest r;
        bool session = false;
        bool seq = false;
        const bool read = members(1, [&](std::string_view key, int depth) {
            if (key == "session") return session = string(r.session);
            if (key == "seq") return seq = integer(r.seq);
            // Starts from a fresh event, so of two "event" keys the second replaces the first
            // whole instead of mixing with its fields, as on the full parser's path.
            if (key == "event") return event(r.event = PageEvent{}, depth);
            if (key == "values") return values(r.values, depth);
            return skipValue(depth);
        });
        skipSpace();
        if (!read || !session || !seq || at_ != text_.size()) return std::nullopt;
        return r;
    }

private:
    bool event(PageEvent& e, int depth) {
        return members(depth, [&](std::string_view key, int inner) {
            if (key == "type") return string(e.type);
            if (key == "id") return intValue(e.id.emplace());
            if (key == "box") return intValue(e.box);
            if (key == "answer") return string(e.answer);
            if (key == "token") return string(e.token);
            return skipValue(inner);
        });
    }

    bool values(std::vector<ValueChange>& out, int depth) {
        out.clear();  // a repeated key: the last list counts
        return items(depth, [&](int inner) {
            ValueChange v;
            bool id = false;
            const bool read = members(inner, [&](std::string_view key, int innermost) {
                if (key == "id") return id = intValue(v.id);
                if (key == "text") return string(v.text.emplace());
                if (key == "row") return intValue(v.row.emplace());
                if (key == "width") return intValue(v.width.emplace());
                if (key == "height") return intValue(v.height.emplace());
                return skipValue(innermost);
            });
            // Appended even after a failed read; the false returned below then makes read() drop
            // the whole request.
            out.push_back(std::move(v));
            return read && id;
        });
    }

    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }
    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    // On a mismatch only spaces have been passed, so the caller can try something else at the same
    // place: members tries '}' and then a key.
    bool take(char c) {
        skipSpace();
        if (!more() || peek() != c) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        // What follows the word is not looked at here: in "truex" the 'x' is neither a comma nor a
        // closing bracket, so the enclosing members or items gives up.
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    // An object one level deeper than its parent; member(key, depth of the members' values)
    // reads each value.
    template <class Member>
    bool members(int depth, Member member) {
        // The outermost object has depth 1, "event" and "values" have 2, an entry of values 3.
        // withinDepth counts the same way, so both paths stop at the 65th level.
        if (depth > kEventDepthLimit || !take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            if (!stringView(key) || !take(':') || !member(key, depth + 1)) return false;
        } while (take(','));
        return take('}');
    }

    template <class Item>
    bool items(int depth, Item item) {
        if (depth > kEventDepthLimit || !take('[')) return false;
        if (take(']')) return true;
        do {
            if (!item(depth + 1)) return false;
        } while (take(','));
        return take(']');
    }

    // A value of a key the request does not use, passed over.
    bool skipValue(int depth) {
        skipSpace();
        if (!more()) return false;
        std::string_view s;
        std::int64_t n = 0;
        switch (peek()) {
            case '{': return members(depth, [&](std::string_view, int inner) { return skipValue(inner); });
            case '[': return items(depth, [&](int inner) { return skipValue(inner); });
            case '"': return stringView(s);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            // Anything else has to be a number, and a stray byte fails for want of a digit. A
            // fraction such as 1.5 under an unused key gives up as well, though the full path
            // accepts and ignores it.
            default: return number(n);
        }
    }

    // Printable ASCII only: an escape or any other byte is left to the full parser.
    bool stringView(std::string_view& out) {
        skipSpace();
        if (!more() || peek() != '"') return false;
        const std::size_t start = ++at_;
        while (more() && peek() != '"') {
            // Where char is signed, bytes from 0x80 up are negative and fail the first test;
            // elsewhere they fail the second. With no escapes inside, the slice taken below is the
            // value itself and needs no decoding.
            if (peek() < 0x20 || peek() > 0x7e || peek() == '\\') return false;
            ++at_;
        }
        if (!more()) return false;
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
    }
    bool string(std::string& out) {
        std::string_view s;
        if (!stringView(s)) return false;
        out.assign(s);
        return true;
    }

    bool number(std::int64_t& out) {
        skipSpace();
        const bool negative = more() && peek() == '-';
        if (negative) ++at_;
        const std::size_t start = at_;
        // Unsigned, so that a longer run of digits wraps harmlessly before it is refused.
        std::uint64_t n = 0;
        for (; more() && peek() >= '0' && peek() <= '9'; ++at_) n = n * 10 + static_cast<std::uint64_t>(peek() - '0');
        const std::size_t digits = at_ - start;
        // Eighteen digits reach at most 999999999999999999, which fits a signed 64-bit number, so
        // the conversion below can't overflow. A lone '-' has no digits, and "07" is not JSON.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
        out = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
        return true;
    }
    bool integer(long& out) {
        std::int64_t n = 0;
        if (!number(n)) return false;
        out = static_cast<long>(n);
        return true;
    }
    bool intValue(int& out) {
        std::int64_t n = 0;
        // Compared as 64 bits before the cast: 3000000000 gives up here, and isInt then refuses it
        // on the full path.
        if (!number(n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return false;
        out = static_cast<int>(n);
        return true;
    }

    std::string_view text_;
    // The next unread byte. It moves only past bytes already seen, so it never exceeds the text's
    // size; word() relies on that, since substr throws beyond the end.
    std::size_t at_ = 0;
};
}  // namespace

std::optional<EventRequest> readPlainEventRequest(std::string_view body) { return PlainEventReader(body).read(); }
// Adds one at each opening bracket and fails as soon as the limit is passed. With limit 2,
// {"a":[1]} peaks at 2 and passes, while {"a":[[1]]} reaches 3 and fails. Brackets are not paired:
// a ']' closing a '{' is left for the JSON parser to reject.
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

namespace {
// Runs before any field is copied out, so the conversions in readField meet only types they can
// take, and a wrong one ends in a ProtocolError with its reason, not in the JSON library's own
// exception.
void checkEventRequest(const Json& request) {
    require(request.is_object(), "event request must be an object");
    auto session = request.find("session");
    require(session != request.end() && session->is_string(), "session must be a string");
    auto seq = request.find("seq");
    require(seq != request.end() && isLong(*seq), "seq must be an integer");
    if (auto e = request.find("event"); e != request.end()) checkEvent(*e);
    if (auto v = request.find("values"); v != request.end()) checkValues(*v);
}

// The field's value when the (checked) object has it.
template <class T>
void readField(const Json& object, const char* name, T& out) {
    if (auto it = object.find(name); it != object.end()) it->get_to(out);
}
template <class T>
void readField(const Json& object, const char* name, std::optional<T>& out) {
    // Chosen for optional fields as the more specialised template. An absent key leaves nullopt,
    // so a value without "text" stays distinct from one whose text is empty.
    if (auto it = object.find(name); it != object.end()) out = it->get<T>();
}
}  // namespace

EventRequest eventRequestOf(const Json& request) {
    checkEventRequest(request);
    EventRequest r;
    readField(request, "session", r.session);
    readField(request, "seq", r.seq);
    if (auto e = request.find("event"); e != request.end()) {
        readField(*e, "type", r.event.type);
        readField(*e, "id", r.event.id);
        readField(*e, "box", r.event.box);
        readField(*e, "answer", r.event.answer);
        readField(*e, "token", r.event.token);
    }
    if (auto values = request.find("values"); values != request.end()) {
        for (const Json& v : *values) {
            ValueChange& change = r.values.emplace_back();
            readField(v, "id", change.id);
            readField(v, "text", change.text);
            readField(v, "row", change.row);
            readField(v, "width", change.width);
            readField(v, "height", change.height);
        }
    }
    return r;
}

EventRequest parseEventRequest(std::string_view body) {
    if (std::optional<EventRequest> plain = readPlainEventRequest(body)) return std::move(*plain);
    // Scans the raw text, so that deep input is refused before a JSON value is built from it.
    require(withinDepth(body, kEventDepthLimit), "event nested too deep");
    // The false turns the library's parse exceptions off: bad text gives a discarded value, which
    // becomes a ProtocolError below.
    const Json request = Json::parse(body, nullptr, false);
    require(!request.is_discarded(), "event is not JSON");
    return eventRequestOf(request);
}

}  // namespace ui
