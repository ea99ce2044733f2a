#pragma once
// Subtitle generation through the whisper-subtitles add-on, for the routes and the native
// player, and the JSON call into a running add-on that the interpolation routes share.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api_error.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {

// Starts generation for `request` (a WhisperGenerateRequest record) and answers the add-on's
// answer with `stream_id`, `vtt_url` and `events_url` set.  The video must lie in a watched
// directory the peer may see.
boost::asio::awaitable<util::ApiResult<util::json>> generate_whisper_subtitles(
    const state::AppState& state, std::optional<boost::asio::ip::tcp::endpoint> peer, util::json request);

// POSTs `body` to a running add-on's `path`; with a route family, a `stream_url` of three or more
// pieces in the answer is rewritten to "/api/settings/{family}/stream/{id}/{file}".
boost::asio::awaitable<util::ApiResult<util::json>> post_addon_json(const state::AppState& state, std::string addon_id,
                                                                       std::string path, util::json body,
                                                                       std::optional<std::string> route_family);

}  // namespace mirrowdale::routes::settings
