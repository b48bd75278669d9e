#pragma once
// The answer to a request for a static file, decided from the request's fields and what is
// known of the file before its bytes are read (its forms, sizes and validators): the
// preconditions in their standard order, ranges, the choice of a compressed form, and every
// header field of the answer. No I/O: the HTTP connection sends what this decides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

enum class Coding { Identity, Gzip, Brotli };

// One form of a file's bytes: as they are, or compressed at build time. Each has its own
// strong validator, since a cache must not take one form's bytes for another's.
struct Representation {
    Coding coding = Coding::Identity;
    std::uint64_t size = 0;
    std::string etag;  // quoted
};

struct StaticResource {
    std::vector<Representation> forms;        // the identity form first
    std::optional<std::int64_t> lastModified;  // Unix seconds, when the file has one
    bool ranges = false;                       // byte ranges are served
    std::string contentType;
    std::string cacheControl;                  // empty: none
    std::string disposition;                   // Content-Disposition; empty: none
    bool sandbox = false;                      // Content-Security-Policy: sandbox
};

// The request's fields a static answer depends on, as sent (empty when absent; repeated fields
// joined with ", ").
struct StaticRequest {
    bool head = false;
    std::string ifMatch;
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    std::string ifUnmodifiedSince;
    std::string range;
    std::string ifRange;
    std::string acceptEncoding;
};

struct StaticAnswer {
    unsigned status = 200;
    std::size_t form = 0;     // which of the resource's forms the body comes from
    std::uint64_t first = 0;  // the body: `count` bytes of that form from `first`
    std::uint64_t count = 0;
    // Every field of the answer but Date, in order; Content-Length where the answer has one.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of a field of `headers`; empty when absent.
    std::string header(std::string_view name) const;
};

// `now` (Unix seconds) tells whether Last-Modified is old enough to be a strong validator, as
// an If-Range date needs.
StaticAnswer answerStatic(const StaticRequest& request, const StaticResource& resource, std::int64_t now);

// The Content-Disposition of a file saved under `name` (UTF-8): inline, with the name quoted as
// it is (quotes, backslashes and control characters taken out, for clients that read only that
// form) and percent-encoded as UTF-8 for those that read the extended form. Empty for no name.
std::string contentDisposition(std::string_view name);

// Whether an Accept-Encoding value takes the coding (a weight above zero, by name or by "*").
bool acceptsCoding(std::string_view acceptEncoding, Coding coding);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime); nullopt otherwise.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace ui
