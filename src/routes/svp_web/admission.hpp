#pragma once
// Who may start a fetch of a web address, and how often: each client off the host machine may
// start a few per minute (checks and downloads together), so no one can keep the fetch lanes
// full.  The desk itself is not counted.

#include <string>

#include "server/http.hpp"
#include "state/app_state.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::routes::svp_web {

inline constexpr std::size_t kFetchesPerMinute = 10;

// The client's address as text ("unknown" without one).
std::string client_of(const http::Request& request);

// Admits and counts one fetch of `request`'s client, or answers 429.
util::ApiResult<void> admit_fetch(const http::Request& request, state::AppState& state);

}  // namespace mirrowdale::routes::svp_web
