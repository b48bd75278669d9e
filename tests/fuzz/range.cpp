// The Range header of a static file request, against file sizes near the edges of the header's
// numbers. Input: eight bytes of size (little-endian), then the header.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "ui/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    const std::string_view header = fuzz::asText(data + 8, size - 8);
    // Small sizes are where off-by-one errors show, so most inputs use one.
    if (!(fileSize >> 63)) fileSize %= 4096;

    const ui::RangeRequest r = ui::parseRange(header, fileSize);
    const std::string detail = std::string(header) + " size " + std::to_string(fileSize);
    switch (r.kind) {
        case ui::RangeRequest::Kind::Partial:
            FUZZ_CHECK(fileSize > 0, detail);
            FUZZ_CHECK(r.range.first <= r.range.last, detail);
            FUZZ_CHECK(r.range.last < fileSize, detail);
            break;
        case ui::RangeRequest::Kind::Whole:
        case ui::RangeRequest::Kind::Unsatisfiable:
            FUZZ_CHECK(r.range.first == 0 && r.range.last == 0, detail);
            break;
        default:
            FUZZ_CHECK(!"a kind of its own", detail);
    }
    // A header that is not a bytes range asks for the whole file.
    if (header.find('=') == std::string_view::npos) FUZZ_CHECK(r.kind == ui::RangeRequest::Kind::Whole, detail);
    return 0;
}
