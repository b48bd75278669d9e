/*
 * Reduces origins and Host values to one comparable form to decide whether a request comes from a
 * page of this site. originOf splits off the scheme and hands the rest to authorityOf, which parts
 * host from port; either gives nullopt for text that does not fit, and such text matches nothing.
 * originAllowed tries the allowed list first, then the Host.
 */
#include "ui/origin.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ui {

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative char values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A host and its port as they are compared: the name in lower case, the port as digits.
struct Authority {
    std::string host;
    std::string port;  // empty: none given
    bool operator==(const Authority&) const = default;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing else (no user, no path).
std::optional<Authority> authorityOf(std::string_view text) {
    Authority a;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        // A v6 address has colons of its own, so the port is looked for only after the bracket.
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = lowered(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        a.host = lowered(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (a.host.empty() || a.host.find_first_of("/?#@ \t") != std::string::npos) return std::nullopt;
    if (!rest.empty()) {
        // rest still has its colon, so 2 to 6 characters mean one to five digits: ":8080" passes,
        // ":" alone does not.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        a.port = std::string(rest.substr(1));
        if (!std::all_of(a.port.begin(), a.port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    }
    return a;
}

struct Origin {
    std::string scheme;
    Authority authority;  // with its port made explicit
};

std::optional<Origin> originOf(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o{lowered(text.substr(0, sep)), {}};
    const char* defaultPort = o.scheme == "http" ? "80" : o.scheme == "https" ? "443" : nullptr;
    if (!defaultPort) return std::nullopt;
    auto authority = authorityOf(text.substr(sep + 3));
    if (!authority) return std::nullopt;
    if (authority->port.empty()) authority->port = defaultPort;
    o.authority = std::move(*authority);
    return o;
}

}  // namespace

bool isOrigin(std::string_view text) { return originOf(text).has_value(); }

bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins) {
    if (origin.empty()) return true;
    const auto asked = originOf(origin);
    if (!asked) return false;
    for (const auto& allowed : allowedOrigins) {
        // An entry that does not parse is skipped.
        const auto a = originOf(allowed);
        if (a && a->scheme == asked->scheme && a->authority == asked->authority) return true;
    }
    auto target = authorityOf(host);
    if (!target) return false;
    if (target->port.empty()) target->port = asked->scheme == "https" ? "443" : "80";
    return target == asked->authority;
}

}  // namespace ui
