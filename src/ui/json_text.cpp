#include "ui/json_text.hpp"

#include "ui/utf8.hpp"

namespace ui {

namespace {
// The escape of a byte below 0x20, a quote or a backslash, as the library writes it.
void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}
}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;  // the bytes from here on go as they are
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++at;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8Length(text, at);
            if (length == 0) {
                // Not UTF-8: the library's own replacement, whatever its rules for the rest.
                out.resize(start);
                out += jsonText(Json(std::string(text)));
                return;
            }
            at += length;
            continue;
        }
        out.append(text.substr(run, at - run));
        appendEscape(out, c);
        run = ++at;
    }
    out.append(text.substr(run));
    out += '"';
}

}  // namespace ui
