#include <string>

#include <sodium.h>

#include "store/password.hpp"
#include <gtest/gtest.h>

namespace {

using store::hashPassword;
using store::verifyPassword;

TEST(PasswordTest, HashVerifies) {
    for (const std::string pw : {"s3cret 密码", ""}) {
        const std::string h = hashPassword(pw);
        EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
        EXPECT_NE(h, hashPassword(pw)) << "salted";
        const auto good = verifyPassword(h, pw);
        EXPECT_TRUE(good.ok) << pw;
        EXPECT_FALSE(good.upgrade);
        EXPECT_FALSE(verifyPassword(h, pw + "x").ok) << pw;
    }
}

TEST(PasswordTest, ClearTextKeptFromOlderRows) {
    struct Case {
        std::string stored, typed;
        bool ok;
    };
    const Case cases[] = {
        {"hunter2", "hunter2", true}, {"hunter2", "hunter3", false}, {"hunter2", "hunter", false},
        {"hunter2", "", false},       {"", "", true},                {"", "x", false},
        {"$argon2id$v=19$garbage", "$argon2id$v=19$garbage", false},  // hash form is never compared as text
    };
    for (const auto& c : cases) {
        const auto v = verifyPassword(c.stored, c.typed);
        EXPECT_EQ(v.ok, c.ok) << c.stored << " / " << c.typed;
        EXPECT_EQ(v.upgrade, c.ok) << c.stored << " / " << c.typed;
    }
}

TEST(PasswordTest, TheDecoyCostsWhatARealCheckCosts) {
    // Checked against for names without an account: it must be a real hash made as accounts' are,
    // or its quick answer would tell those names apart.
    const std::string& decoy = store::decoyVerifier();
    EXPECT_EQ(&decoy, &store::decoyVerifier()) << "made once";
    EXPECT_EQ(decoy.rfind("$argon2id$", 0), 0u) << decoy;
    EXPECT_EQ(crypto_pwhash_str_needs_rehash(decoy.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                             crypto_pwhash_MEMLIMIT_INTERACTIVE),
              0);
    for (const std::string& typed : {std::string(), std::string("password"), decoy}) EXPECT_FALSE(verifyPassword(decoy, typed).ok) << typed;
}

}  // namespace
