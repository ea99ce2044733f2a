#pragma once
// How the routes let a client-named media file near ffprobe and ffmpeg.
//
// The path must lie inside a watched directory that this client may see (its zone and the
// family-mode lock decide, as for every listing).  The text is checked as written before
// anything looks at the disk, so a client cannot learn whether files exist outside what it may
// see; then it is resolved, links followed, and checked again.  The tools get the resolved
// absolute path, never the client's text.  At most `kMediaToolSlots` tools run for these routes
// at once, each within a time limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api_error.hpp"
#include "state/app_state.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::state {

inline constexpr std::size_t kMediaToolSlots = 3;
inline constexpr std::chrono::seconds kProbeLimit{30};
inline constexpr std::chrono::seconds kMeasureLimit{60};

// Blocking.  "Path is not within a watched directory" (403) for a path outside what the client
// may see, "Invalid file path" (400) for one inside that cannot be resolved.
util::ApiResult<std::filesystem::path> check_client_media_path(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, std::string_view path);

// The check above on the blocking pool.
boost::asio::awaitable<util::ApiResult<std::filesystem::path>> client_media_path(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, std::string path);

// The same for a video the client wants played or subtitled: a path inside a folder the client may
// see at which nothing exists is 404 "Video file not found". Outside those folders the refusal
// stays what it is, so a client learns nothing of what exists elsewhere on the machine.
boost::asio::awaitable<util::ApiResult<std::filesystem::path>> client_video_path(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, std::string path);

// Runs a media tool in a slot of its own on the blocking pool: the program's error when it could
// not start, else its captured result (its group is killed at `limit`).
boost::asio::awaitable<std::expected<util::RunResult, std::string>> run_media_tool(std::vector<std::string> argv,
                                                                                   std::chrono::milliseconds limit);

}  // namespace mirrowdale::state
