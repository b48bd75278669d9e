#pragma once
// Password verifiers: Argon2id strings from libsodium; anything else is an old password kept in the clear.
#include <string>

namespace store {

std::string hashPassword(const std::string& password);

struct Verification {
    bool ok = false;
    bool upgrade = false;  // matched a password kept in the clear; store hashPassword() instead
};

// A password kept in the clear costs as much to check as a hash, so the time of an answer does
// not tell which kind an account has.
Verification verifyPassword(const std::string& stored, const std::string& typed);

// A verifier made once from a random password nobody knows. Checking a password for a name that
// has no account against it costs what a real check costs, so timing does not tell who has one.
const std::string& decoyVerifier();

}  // namespace store
