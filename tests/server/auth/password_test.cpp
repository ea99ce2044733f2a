#include "server/auth/password.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <vector>

namespace mirrowdale::server {
namespace {

TEST(PasswordPolicy, FirstBrokenRuleWins) {
    struct Case {
        const char* password;
        const char* message;  // nullptr: accepted
    };
    const char* too_short = "Password must be at least 8 characters";
    const char* no_upper = "Password must contain at least one uppercase letter";
    const char* no_lower = "Password must contain at least one lowercase letter";
    const char* no_digit = "Password must contain at least one number";
    const std::vector<Case> cases = {
        {"Abcdefg1", nullptr},
        {"Abcdef1", too_short},
        {"", too_short},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", too_short},  // four characters in eight bytes
        {"\xC3\x89" "bcdefg1", nullptr},              // eight characters; the capital is É
        {"\xCE\xA9" "bcdefg1", nullptr},              // Greek capital omega
        {"abcdefgh", no_upper},                        // breaks the uppercase and the digit rule
        {"ABCDEFG1", no_lower},
        {"Abcdefgh", no_digit},
        {"Abcdefg\xD9\xA3", no_digit},               // Arabic-Indic digit three
        {"Ab 1    ", nullptr},                         // spaces count toward the length
        {"\xE2\x85\xA0" "bcdefg1", nullptr},          // Roman numeral one is an uppercase letter
    };
    for (const auto& c : cases) {
        auto violation = password_policy_violation(c.password);
        if (c.message == nullptr) {
            EXPECT_FALSE(violation) << c.password << ": " << violation.value_or("");
        } else {
            EXPECT_EQ(violation.value_or("accepted"), c.message) << c.password;
        }
    }
}

TEST(PasswordHash, FreshSaltedArgon2idStrings) {
    auto first = hash_password("Correct horse 1");
    auto second = hash_password("Correct horse 1");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& h : {*first, *second}) {
        EXPECT_EQ(h.size(), 97u) << h;
        EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << h;
        EXPECT_EQ(verify_password_hash("Correct horse 1", h), true);
        EXPECT_EQ(verify_password_hash("Correct horse 1 ", h), false);
    }
}

TEST(PasswordHash, VerifiesEveryArgon2Variant) {
    // Published reference vectors (password "password", salt "somesalt").
    EXPECT_EQ(verify_password_hash(
                  "password", "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA"),
              true);
    EXPECT_EQ(verify_password_hash(
                  "password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"),
              true);
    // Argon2d with other parameters, made here.
    std::string salt = "another salt";
    std::vector<char> encoded(argon2_encodedlen(3, 4096, 2, salt.size(), 24, Argon2_d));
    ASSERT_EQ(argon2d_hash_encoded(3, 4096, 2, "Secret99", 8, salt.data(), salt.size(), 24, encoded.data(),
                                   encoded.size()),
              ARGON2_OK);
    EXPECT_EQ(verify_password_hash("Secret99", encoded.data()), true);
    EXPECT_EQ(verify_password_hash("Secret98", encoded.data()), false);
}

TEST(PasswordHash, StoredTextThatIsNoHash) {
    for (const char* stored : {"", "plain text", "$argon2id$garbage", "$argon2i$v=19$m=65536"}) {
        auto result = verify_password_hash("password", stored);
        ASSERT_FALSE(result) << stored;
        EXPECT_TRUE(result.error().starts_with("Invalid stored hash: ")) << result.error();
    }
    // A PHC string of an algorithm this system does not speak is a mismatch, not a broken row.
    EXPECT_EQ(verify_password_hash("password", "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E"),
              false);
}

}  // namespace
}  // namespace mirrowdale::server
