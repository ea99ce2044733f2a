/*
 * Turns a request's Authorization header into the confirmed caller or the text of a refusal. The
 * checks run in a fixed order (header shape, token, scope, principal, zone) and the first failure
 * ends the chain. The caller handed back is built from the principal that the database check
 * answers, not from the decoded claims.
 */
#include "server/auth/auth.hpp"

#include <nlohmann/json.hpp>

#include "server/auth/access_control.hpp"
#include "server/auth/client_zone.hpp"
#include "util/ascii_text.hpp"

namespace mirrowdale::server {
namespace {

using util::is_visible_ascii;

std::unexpected<AuthRejection> reject(std::string message) { return std::unexpected(AuthRejection{std::move(message)}); }

}  // namespace

std::expected<AuthenticatedUser, AuthRejection> authenticate_request(const http::Request& req,
                                                                     std::string_view signing_secret,
                                                                     const std::optional<db::DbPool>& pool) {
    auto header = req.headers.get("authorization");
    if (!header || !is_visible_ascii(*header)) return reject("Missing Authorization header");
    // Only these two spellings pass, so "BEARER x" is refused. Both prefixes are seven characters
    // long, which is why the token starts at offset 7.
    if (header->size() < 7 || !(header->starts_with("Bearer ") || header->starts_with("bearer "))) {
        return reject("Invalid Authorization header format. Expected: Bearer <token>");
    }
    auto claims = decode_claims(header->substr(7), signing_secret);
    if (!claims) return reject(claims.error().to_string());
    if (claims->scope) return reject("Scoped token cannot be used for authenticated requests");
    auto principal = verify_token_principal(*claims, pool);
    if (!principal) return reject("Credential identity is disabled or revoked");
    // The level tested is the principal's, so a level changed in the user row also governs tokens
    // issued before the change.
    if (!access_level_allows_zone(principal->access_level, zone_text(request_zone(req)))) {
        return reject(std::string(kCredentialOutOfZone));
    }
    return AuthenticatedUser{principal->user_id, principal->username, principal->access_level, principal->can_write,
                             principal->device_id};
}

http::Response auth_rejection_response(const AuthRejection& rejection) {
    return http::Response::text(401, nlohmann::json{{"detail", rejection.message}}.dump(), "application/json");
}

}  // namespace mirrowdale::server
