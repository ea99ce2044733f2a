#pragma once
// The share handlers, registered in share_routes.cpp, and what they share.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::share {

using Handler = asio::awaitable<http::Response>(http::Request&, state::AppState&);

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::share";

Handler create_share_session;
Handler get_share_info;
Handler delete_share_session;
Handler get_share_network_info;
Handler sync_share_playback;
Handler stream_share_events;
Handler share_hls_playlist;
Handler share_hls_media;
Handler share_hls_segments;

// 404 "Share session '{}' not found" for the token.
http::Response share_not_found(std::string_view token);

// Whether the family-mode lock hides the shared media now: the lock is on and the session's
// directory is not family-safe.  Such a share answers as a missing one until the lock is lifted,
// so a link made before locking opens nothing the lock keeps from everyone else.  Blocking while
// the lock is on; an unreadable answer counts as hidden.
bool hidden_by_family_lock(const state::AppState& state, std::int64_t directory_id);
// The same for a handler: at once while the lock is off, on the blocking pool while it is on.
asio::awaitable<bool> hidden_while_locked(const state::AppState& state, std::int64_t directory_id);

// The path's token segment.
std::string share_token(const http::Request& req);

// The playlist text for a duration in seconds: one entry, the whole file.
std::string share_playlist(double duration);

}  // namespace mirrowdale::routes::share
