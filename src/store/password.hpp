#pragma once
// Password verifiers: Argon2id strings from libsodium; anything else is an old password kept in the clear.
#include <string>

namespace store {

std::string hashPassword(const std::string& password);

struct Verification {
    bool ok = false;
    bool upgrade = false;  // matched a password kept in the clear; store hashPassword() instead
};

Verification verifyPassword(const std::string& stored, const std::string& typed);

}  // namespace store
