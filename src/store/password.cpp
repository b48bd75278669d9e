#include "store/password.hpp"

#include <sodium.h>

#include <stdexcept>

namespace store {

namespace {

void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

// A clear-text comparison whose time depends on neither content nor length of the stored value
// beyond hashing it: both sides are hashed and the digests compared in constant time.
bool equalConstantTime(const std::string& a, const std::string& b) {
    unsigned char da[crypto_generichash_BYTES], db[crypto_generichash_BYTES];
    crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
    crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
    const bool same = sodium_memcmp(da, db, sizeof da) == 0;
    return same & (a.size() == b.size());
}

bool matchesHash(const std::string& stored, const std::string& typed) {
    // The verifier is read as a crypto_pwhash_STRBYTES buffer: hand it one, zero-padded.
    char str[crypto_pwhash_STRBYTES] = {};
    if (stored.size() >= sizeof str) return false;
    stored.copy(str, stored.size());
    return crypto_pwhash_str_verify(str, typed.data(), typed.size()) == 0;
}

}  // namespace

std::string hashPassword(const std::string& password) {
    ensureSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("not enough memory to hash the password");
    return out;
}

Verification verifyPassword(const std::string& stored, const std::string& typed) {
    ensureSodium();
    Verification v;
    if (stored.rfind("$argon2", 0) == 0) {
        v.ok = matchesHash(stored, typed);
    } else {
        v.ok = equalConstantTime(stored, typed);
        v.upgrade = v.ok;
        matchesHash(decoyVerifier(), typed);
    }
    return v;
}

const std::string& decoyVerifier() {
    static const std::string decoy = [] {
        ensureSodium();
        unsigned char secret[32];
        randombytes_buf(secret, sizeof secret);
        return hashPassword(std::string(reinterpret_cast<const char*>(secret), sizeof secret));
    }();
    return decoy;
}

}  // namespace store
