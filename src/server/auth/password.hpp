#pragma once
// Passwords of user accounts: the policy a new password must meet, and its one-way Argon2id hash
// stored as a PHC string ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", 97 characters).
// Verification honours any Argon2 PHC string (argon2id, argon2i, argon2d, other parameters).
//
// Every hash and verification costs 19 MiB and two passes: callers run them on the blocking pool
// (see `password_work`).  Passwords are used exactly as given, never trimmed or normalised, and
// never logged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::server {

// The message of the first policy rule the password breaks, or nothing when it is acceptable:
// at least 8 characters (Unicode scalar values), an uppercase letter, a lowercase letter and an
// ASCII digit, tested in that order.
std::optional<std::string> password_policy_violation(std::string_view password);

// A fresh Argon2id PHC string with a random 16-byte salt; the error is
// "Password hashing error: {}".
std::expected<std::string, std::string> hash_password(std::string_view password);

// Whether `password` matches the stored PHC string.  A stored text that is not a PHC string is
// the error "Invalid stored hash: {}"; a verification that cannot be carried out answers false.
std::expected<bool, std::string> verify_password_hash(std::string_view password, std::string_view stored);

// Runs one verification against a hash of a random password and ignores the answer, so that a
// login for a name that does not exist costs as long as one with a wrong password.
void spend_password_verification(std::string_view password);

}  // namespace mirrowdale::server
