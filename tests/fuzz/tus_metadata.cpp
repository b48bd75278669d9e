// The Upload-Metadata header of a resumable upload: any bytes a client sends either parse into
// pairs or are refused, and what parses says the same once written out again.
#include <sodium.h>

#include "fuzz/fuzz_support.hpp"
#include "ui/tus.hpp"

namespace {

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view header = fuzz::asText(data, size);
    const auto pairs = ui::parseTusMetadata(header);
    if (!pairs) return 0;
    std::string written;
    for (const auto& [key, value] : *pairs) {
        FUZZ_CHECK(!key.empty() && key.find_first_of(" ,") == std::string::npos, key);
        if (!written.empty()) written += ',';
        written += key + (value.empty() ? "" : " " + base64(value));
    }
    const auto again = ui::parseTusMetadata(written);
    FUZZ_CHECK(again && *again == *pairs, written);
    return 0;
}
