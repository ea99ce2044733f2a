#pragma once
// Bearer tokens: the claims every credential of the API carries, and the compact HS256 form they
// travel in ("header.payload.signature", each base64url without padding).  The HMAC key is the
// UTF-8 bytes of the signing secret text exactly as stored; a hexadecimal secret is not decoded.
//
// The same claims signed with the same secret always give the same token: nothing random and no
// issued-at time is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::server {

// How far past its expiry a token is still accepted, for clocks that disagree a little.
inline constexpr std::int64_t kTokenLeewaySeconds = 60;

// Lifetimes of the tokens this system issues.
inline constexpr std::int64_t kUserTokenLifetimeSeconds = 2'592'000;  // 30 days
inline constexpr std::int64_t kMediaTokenLifetimeSeconds = 86'400;    // one day

// The payload of a token.  Written with its members in declaration order: `exp` left out when
// absent, `scope` and `device_id` written as null when absent.
struct Claims {
    std::int64_t user_id = 0;
    std::string username;
    std::string access_level;
    bool can_write = false;
    std::optional<std::int64_t> exp;
    std::optional<std::string> scope;
    std::optional<std::string> device_id;

    bool operator==(const Claims&) const = default;
};

// The compact JSON of the claims, as it is signed.
std::expected<std::string, std::string> claims_json(const Claims& claims);

// Signs the claims with HS256 under `secret`.  Fails only when the claims cannot be written as
// JSON (a text that is not UTF-8); callers answer that as "JWT error: {}".
std::expected<std::string, std::string> encode_jwt(const Claims& claims, std::string_view secret);

// The compact token over any header and payload JSON texts, signed with HMAC-SHA-256 under
// `secret`.  `encode_jwt` is this with the fixed header; tests use it to build odd tokens.
std::string sign_hs256(std::string_view header_json, std::string_view payload_json, std::string_view secret);

// Checks a token's form, algorithm, signature and expiry and answers its claims, or nothing.  The
// cause of a refusal is deliberately not kept: every caller treats all of them alike.
// `now_seconds` is the current Unix time; the overload without it reads the system clock.
std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret,
                                 std::int64_t now_seconds);
std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret);

// The current Unix time in whole seconds, the fraction dropped.
std::int64_t unix_now_seconds();

}  // namespace mirrowdale::server
