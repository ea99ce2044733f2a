#pragma once
// Reading what ffprobe says about a video's first stream, and what ffmpeg's volume detector
// prints: pure functions over the tools' text, so every case can be tried without the tools.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::settings {

// "30000/1001" → 29.97…; "0/0", "abc/2" → 0; "24/x" → 24; "25" → 25.
double parse_frame_rate(std::string_view text);

// Whether the two rates (as ffprobe's r_frame_rate and avg_frame_rate give them) mark a
// variable-frame-rate video.
bool is_variable_frame_rate(double r, double avg);

// The video-info answer for one ffprobe run of the stream's codec, size, duration, pixel format
// and rates: `success` with those fields, or `success` false and `error`.
util::json video_info_from_probe(const util::RunResult& run);

// The attenuation that brings the peak that volumedetect printed to -2 dB, within [-12, 0].
std::optional<double> gain_from_volumedetect(std::string_view stderr_text);

// The first video stream's width, height and rate for the dimension report, or the error text.
util::json dimensions_from_probe(const util::RunResult& run);

}  // namespace mirrowdale::routes::settings
