/*
 * Steps the pairing handlers share before their own work. Each hands a failure back as a value, so
 * a handler can answer at once. The request budget is keyed by what client_address returns, so
 * that text decides which callers share a count.
 */
#include "routes/device_pairing/support.hpp"

#include "routes/prelude.hpp"
#include "server/auth/access_control.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/device_token.hpp"
#include "server/auth/rate_limit.hpp"
#include "util/ip_address.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::device_pairing {

std::expected<util::json, http::Response> read_body(const http::Request& req, const util::Record& record) {
    return server::read_json_body(req, record);
}

util::ApiResult<db::PooledConnection> primary_connection(const state::AppState& state) {
    if (!state->library_pool) {
        return std::unexpected(util::ApiError::internal("Connection pool error: the primary library is not open"));
    }
    TRY_WITH(conn, state->library_pool->get(), util::pool_error);
    return conn;
}

std::string client_address(const http::Request& req) {
    // Requests without a known peer all get this one text and so share a single budget.
    if (!req.peer) return "unknown";
    return util::unmapped_address(req.peer->address()).to_string();
}

util::ApiResult<void> check_unauthenticated_budget(const state::AppState& state, const http::Request& req) {
    // The key's prefix keeps these counts apart from other counts held in the same limiter.
    return server::check_rate_limit(*state->rate_limiter,
                                    fmt::format("device-pairing:unauthenticated:{}", client_address(req)), 1000, 120);
}

std::optional<http::Response> pairing_zone_refusal(const http::Request& req) {
    // An empty result means the caller may go on. The zones are those of the device access level.
    if (server::access_level_allows_zone(server::kDeviceAccessLevel, server::zone_text(server::request_zone(req))))
        return std::nullopt;
    return server::api_error_response(
        util::ApiError::forbidden("Pairing is only available from this computer and the local network"));
}

}  // namespace mirrowdale::routes::device_pairing
