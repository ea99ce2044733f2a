#pragma once
// Calls from the cast routes to the cast add-on, and the release of what a cast held.
//
// An add-on answer outside 2xx is an error, never passed on as a success: its `detail` text
// becomes the message and its status picks the kind, so "No active cast session" (409) or
// "Device not found" (404) reach the client as failures and a failed play releases what it made.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "services/cast/cast_state.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::cast {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::cast";
inline constexpr std::string_view kNotRunning = "Cast addon is not running";

// The state's cast record, media and add-on hooks.
inline services::cast::CastRuntime& cast_of(const state::AppState& state) { return *state->cast; }

// The running cast add-on: the tests' stand-in when one is set, else the add-on manager's sidecar.
std::optional<services::cast::CastAddonEndpoint> cast_addon_endpoint(const state::AppState& state);
// This host's LAN address for URLs handed to devices.
std::optional<std::string> cast_lan_ip(const state::AppState& state);

bool cast_addon_running(const state::AppState& state);
boost::asio::awaitable<util::ApiResult<util::json>> cast_addon_get(const state::AppState& state, std::string path);
boost::asio::awaitable<util::ApiResult<util::json>> cast_addon_post(const state::AppState& state, std::string path,
                                                                    util::json body);

// The error an add-on answer of `status` with `body` stands for.
util::ApiError addon_refusal(unsigned status, std::string_view body);

// Removes the cast media the URL names; any other URL changes nothing.
void unregister_cast_media(const state::AppState& state, std::string_view media_url);

// Unregisters the session's media, then stops its transcode stream, then its SVP stream.
boost::asio::awaitable<void> release_cast_session(const state::AppState& state, services::cast::CastSession session);

// Takes the current cast out of the record and marks it idle; answers what was taken.
std::optional<services::cast::CastSession> end_current_cast(const state::AppState& state);

}  // namespace mirrowdale::routes::cast
