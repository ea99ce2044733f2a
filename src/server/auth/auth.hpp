#pragma once
// The authenticated-user extractor: handlers that must know who calls (the media-token route, the
// pairing grant) take an `AuthenticatedUser`, built from the request's bearer token before the
// handler runs.  Unlike the access-control layer it trusts no address: every caller, the host
// machine included, needs a valid, unscoped token whose principal still exists and whose access
// level admits the caller's zone.  A refusal is
// answered 401 {"detail": message} and never reaches the handler.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "db/pool.hpp"

namespace mirrowdale::server {

// The confirmed caller.  For a user token, name, access level and write flag are the user row's
// values at this request, not those written in the token.
struct AuthenticatedUser {
    std::int64_t user_id = 0;  // 0 for a device token
    std::string username;
    std::string access_level;
    bool can_write = false;
    std::optional<std::string> device_id;
};

// The refusal of a credential whose access level does not admit the caller's zone.
inline constexpr std::string_view kCredentialOutOfZone = "Credential cannot be used from this network";

struct AuthRejection {
    std::string message;
};

// `signing_secret` and `pool` are the state's (the token key and the primary library.db).  The
// principal's access level must admit the zone of the request's peer, as the access-control
// layer requires of every credential: a token kept to the local network opens nothing from
// elsewhere, here either.
std::expected<AuthenticatedUser, AuthRejection> authenticate_request(const http::Request& req,
                                                                     std::string_view signing_secret,
                                                                     const std::optional<db::DbPool>& pool);

http::Response auth_rejection_response(const AuthRejection& rejection);

}  // namespace mirrowdale::server
