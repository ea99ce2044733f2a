#pragma once
// The interpolated form of a Chromecast cast: an HLS stream the SVP add-on makes at a higher
// frame rate, tried before the file itself and the transcode while the add-on runs and SVP is
// enabled in the settings.  Any failure gives up and leaves the cast to the other two forms.
//
// The add-on keeps one stream at a time and stops all of them on a stop request, so its starts
// and stops are ordered by the desktop's interpolation tickets like the web player's: a cast
// stops the add-on's streams only while its own start is still the latest transition, never a
// stream someone started after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::cast {

struct SvpCastStream {
    std::string stream_id;
    // The playlist's file name inside the stream ("stream.m3u8").
    std::string playlist;
    std::optional<double> duration;
    // The ticket the start carried.
    std::uint64_t transition = 0;
};

// The section's `target_fps`: a non-negative integer below 2^32, or such a number as decimal
// digits (a leading "+" allowed); none for anything else.
std::optional<std::uint32_t> svp_target_fps(const util::json& section);

// The stream id and file name of an add-on stream URL ".../svp/stream/{id}/{file}"; none when
// either is empty.
std::optional<std::pair<std::string, std::string>> svp_stream_location(std::string_view stream_url);

// The start request for `file_path` with the `svp` settings section (an object).
util::json svp_cast_play_body(const util::json& section, const std::string& file_path);

// Starts the stream for `file_path`; none when the form is not available or the add-on could not
// make it (logged, except where SVP is simply not in use or the source needs no interpolation).
boost::asio::awaitable<std::optional<SvpCastStream>> svp_cast_attempt(const state::AppState& state,
                                                                      std::string file_path);

// Stops the add-on's streams when the start that carried `transition` is still the latest.
boost::asio::awaitable<void> stop_svp_cast_stream(const state::AppState& state, std::uint64_t transition);

}  // namespace mirrowdale::routes::cast
