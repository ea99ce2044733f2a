#pragma once
// The access-control layer of the API: from the path, the method, the client's zone and an
// optional bearer credential it lets a request through unchanged or answers one of three JSON
// refusals (401, 403, 403).  The host machine is trusted without a credential; every other
// client needs a token whose principal still exists (user row active, paired device not revoked)
// and whose access level admits its zone.  Writes need a credential with the write flag, and the
// settings, network and user areas stay with the host machine unless the host opted in to
// managing them from the local network.
//
// It attaches nothing to the request: handlers that need the caller read the header themselves
// (`authenticate_request`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "server/api_error.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/jwt.hpp"
#include "server/service.hpp"

namespace mirrowdale::server {

// What the layer captures when the router is built.
struct AccessControlState {
    std::string signing_secret;
    std::filesystem::path library_folder;  // the primary library's folder, holding settings.json
    std::optional<db::DbPool> pool;        // the primary library's library.db
};

// The three refusals, byte for byte.
http::Response authentication_required_response();
http::Response write_access_required_response();
http::Response localhost_only_response();

// Decodes and validates a bearer token: its claims, or unauthorized "Invalid or expired token".
ApiResult<Claims> decode_claims(std::string_view token, std::string_view secret);

// The database check of decoded claims: a device credential must have a paired device that is
// not revoked; a user credential an active user row, whose name, access level and write flag
// replace those in the token.  Nothing when the principal is gone or cannot be checked.
std::optional<Claims> verify_token_principal(const Claims& claims, const std::optional<db::DbPool>& pool);

// The zone of the request's peer; a request whose connection carries no address is public.
ClientZone request_zone(const http::Request& req);

// The layer's whole check of a decoded, unscoped credential for a client in `zone`: its principal
// as `verify_token_principal` answers it, when the principal's access level admits the zone.
// Handlers that read a credential themselves apply the same rule through it.
std::optional<Claims> principal_for_zone(const Claims& claims, const std::optional<db::DbPool>& pool, ClientZone zone);

// POST callbacks of a desktop pairing session (".../desktop-sessions/{id}/deliver|verify").
bool is_desktop_session_callback(std::string_view path);

// The paths the layer lets through without a token, in its order; a request path falls under one
// when it equals it or continues it with "/".  Off the host, those of pairing and sign-in (and the
// desktop-session callbacks) open without a token for any method, the others for reads that reach
// no media file; the handlers behind the first kind check the credential or proof they are sent
// themselves.
std::vector<std::string_view> token_exempt_paths();

// Whether settings.json of the folder holds the JSON true at network.allow_settings_local_network.
bool is_settings_lan_access_allowed(const std::filesystem::path& library_folder);

// The header credential's token: the text after "Bearer " or "bearer ", when the header is
// visible ASCII (or tabs) throughout; nothing otherwise.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

Middleware access_control_middleware(AccessControlState state);

}  // namespace mirrowdale::server
