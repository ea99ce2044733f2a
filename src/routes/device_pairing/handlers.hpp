#pragma once
// The handlers of the device-pairing routes, registered in device_pairing_routes.cpp.

#include <boost/asio/awaitable.hpp>

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::device_pairing {

using Handler = asio::awaitable<http::Response>(http::Request&, state::AppState&);

Handler list_paired_devices;
Handler revoke_paired_device;
Handler issue_pairing_grant;
Handler exchange_pairing_grant;
Handler create_desktop_session;
Handler poll_desktop_session;
Handler delete_desktop_session;
Handler deliver_to_desktop_session;
Handler verify_desktop_callback;

// Answers the outcome of a blocking closure; a closure that threw is "Task join error: {}".
template <class T>
http::Response respond(util::Joined<util::ApiResult<T>> joined) {
    if (!joined) return server::api_error_response(util::ApiError::internal(joined.error()));
    return server::json_result_response(std::move(*joined));
}

}  // namespace mirrowdale::routes::device_pairing
