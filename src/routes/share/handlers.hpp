#pragma once
// The share handlers, registered in mod.cpp, and what they share.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::share {

namespace asio = boost::asio;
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

// The path's token segment.
std::string share_token(const http::Request& req);

// The playlist text for a duration in seconds: one entry, the whole file.
std::string share_playlist(double duration);

}  // namespace mirrowdale::routes::share
