/*
 * Refuses the choice of host folders unless the peer address is classed as localhost and no
 * decoded token names a device.
 */
#include "server/host_paths.hpp"

#include "server/middleware/access_control.hpp"
#include "server/middleware/client_zone.hpp"

namespace mirrowdale::server {

std::optional<ApiError> host_path_refusal(const http::Request& request, const AppState& state) {
    auto refusal = ApiError::forbidden("Choosing folders on this computer is only allowed from this computer");
    // A request without a known peer is refused just like a remote one.
    if (!request.peer || classify_client_zone(request.peer->address()) != ClientZone::Localhost) return refusal;
    if (auto token = bearer_token(request.headers.get("authorization"))) {
        auto claims = decode_claims(*token, state->signing_secret);
        if (claims && claims->device_id) return refusal;
    }
    return std::nullopt;
}

}  // namespace mirrowdale::server
