#pragma once
// Whether a Chromecast can play a file as it is, and the small texts a cast is described by.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace mirrowdale::routes::cast {

// "30000/1001" → 29.97; "25" → 25; a zero or unreadable denominator, or any other text, → none.
std::optional<double> parse_frame_rate(std::string_view text);

// The reason the video stream and container that ffprobe described, with the first audio
// stream's codec name (empty without audio), cannot go to a Chromecast unchanged; none when it can.
std::optional<std::string> direct_play_refusal(const util::json& probe, std::string_view audio_codec);

// Runs both probes on `file` and answers the reason to transcode, or none for direct play.
boost::asio::awaitable<std::optional<std::string>> chromecast_direct_play_check(std::string file);

// "Mirrowdale #7 - clip.final" for /videos/clip.final.mp4; "Mirrowdale #7" for a path without a name.
std::string cast_title(std::int64_t image_id, std::string_view file_path);

// A device id of the cast add-on's Chromecast form.
bool is_chromecast_id(std::string_view device_id);

}  // namespace mirrowdale::routes::cast
