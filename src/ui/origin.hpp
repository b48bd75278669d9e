#pragma once
// Whether a request's Origin is the site itself: a page of another site must not open a
// session's event socket, even when the browser would send the session's cookie along.
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// True when the Origin header names the origin the request was sent to (its Host, with the
// scheme's default port when the Host has none), or one of the allowed origins (for a proxy
// that rewrites the Host). A request without an Origin is no page of another site (browsers send
// one with every socket upgrade) and passes; "null" and anything malformed do not.
// Whether text is an origin: http:// or https://, a host, perhaps a port, nothing more.
bool isOrigin(std::string_view text);

bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins);

}  // namespace ui
