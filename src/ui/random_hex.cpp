/*
 * Draws random bytes from libsodium and writes them as hex, two characters a byte.
 */
#include "ui/random_hex.hpp"

#include <sodium.h>

namespace ui {

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // One character more for the terminating NUL sodium_bin2hex writes: 16 bytes need 33, and the
    // last is popped.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

}  // namespace ui
