#pragma once
// What a caller asks of an HLS transcode and what a started one answers: shared by the transcode
// service and the routes that front it.

#include <cstdint>
#include <optional>
#include <string>

namespace mirrowdale::services::transcode {

struct TranscodeOptions {
    std::optional<std::string> resolution;  // "480p" … "4k"; anything else keeps the source size
    std::optional<std::string> bitrate;     // "5M", "1536K"; absent means constant quality 23
    bool remux = false;                     // copy the streams into fragmented MP4 segments
    friend bool operator==(const TranscodeOptions&, const TranscodeOptions&) = default;
};

struct TranscodeStart {
    std::string stream_id;
    std::string stream_url;
    double duration = 0.0;
    double start_position = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace mirrowdale::services::transcode
