/*
 * Turns the peer address of a request into a rate-limit key for the shared limiter, letting the
 * host machine through before anything is counted.
 */
#include "routes/svp_web/admission.hpp"

#include <fmt/format.h>

#include "server/auth/client_zone.hpp"
#include "server/auth/rate_limit.hpp"
#include "util/ip_address.hpp"

namespace mirrowdale::routes::svp_web {

std::string client_of(const http::Request& request) {
    return request.peer ? util::unmapped_address(request.peer->address()).to_string() : std::string("unknown");
}

util::ApiResult<void> admit_fetch(const http::Request& request, state::AppState& state) {
    // A request without a peer is not exempt: all such requests share the key "web-fetch:unknown"
    // and its one allowance.
    if (request.peer && server::classify_client_zone(request.peer->address()) == server::ClientZone::Localhost)
        return {};
    return server::check_rate_limit(*state->rate_limiter, fmt::format("web-fetch:{}", client_of(request)),
                                    kFetchesPerMinute, 60);
}

}  // namespace mirrowdale::routes::svp_web
