#pragma once
// The handlers of the library routes, registered together by the family.

#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::libraries {

boost::asio::awaitable<http::Response> list_libraries_handler(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> get_library_details(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> add_library_handler(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> mount_library_handler(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> unmount_library_handler(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> update_library(http::Request& request, state::AppState& state);
boost::asio::awaitable<http::Response> unregister_library(http::Request& request, state::AppState& state);

// The outcome of the blocking work as the response; a failed hop is "Task join error: {}".
inline http::Response finish(util::Joined<util::ApiResult<>> joined) {
    if (!joined) return server::api_error_response(util::ApiError::internal(joined.error()));
    return server::json_result_response(std::move(*joined));
}

}  // namespace mirrowdale::routes::libraries
