#pragma once
// Steps every pairing route shares: reading a body, the primary library's connection, the
// database error form, the address a caller's attempts are counted under, and the zones a
// pairing proof is taken from.

#include <expected>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::device_pairing {

// Pairing bodies are a few short texts, a delivery at most 16 KiB of them.
inline constexpr std::uint64_t kPairingBodyLimit = 65'536;

std::expected<util::json, http::Response> read_body(const http::Request& req, const util::Record& record);
util::ApiResult<db::PooledConnection> primary_connection(const state::AppState& state);

// The caller's IP address: one client's attempts never use up another's.
std::string client_address(const http::Request& req);

// The shared budget of the routes that take no token, counted per client address.
util::ApiResult<void> check_unauthenticated_budget(const state::AppState& state, const http::Request& req);

// The routes that take a pairing proof instead of a token (a grant's exchange, a desktop session's
// callbacks) lead to a paired device's token, which is kept to this computer and the local
// network: from another zone they answer 403 before they read or spend anything.
std::optional<http::Response> pairing_zone_refusal(const http::Request& req);

}  // namespace mirrowdale::routes::device_pairing
