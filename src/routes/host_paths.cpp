#include "routes/host_paths.hpp"

#include "server/auth/access_control.hpp"
#include "server/auth/client_zone.hpp"

namespace mirrowdale::routes {

std::optional<server::ApiError> host_path_refusal(const http::Request& request, const state::AppState& state) {
    auto refusal = server::ApiError::forbidden("Choosing folders on this computer is only allowed from this computer");
    if (!request.peer || server::classify_client_zone(request.peer->address()) != server::ClientZone::Localhost) {
        return refusal;
    }
    if (auto token = server::bearer_token(request.headers.get("authorization"))) {
        auto claims = server::decode_claims(*token, state->signing_secret);
        if (claims && claims->device_id) return refusal;
    }
    return std::nullopt;
}

}  // namespace mirrowdale::routes
