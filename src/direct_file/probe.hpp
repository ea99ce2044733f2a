#pragma once
// What ffprobe tells of a video's first stream: its frame rate and its size. The probe runs
// ffprobe as a child with a time limit; a probe that overruns it counts as failed, so a file on a
// stalled drive cannot hold its caller for ever.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::direct_file {

struct VideoStreamInfo {
    std::optional<double> frame_rate;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct ProbeOptions {
    // Looked up through PATH unless it holds a '/'.
    std::string program = "ffprobe";
    std::chrono::milliseconds timeout{30000};
};

// "30000/1001" → 29.97…, "25" → 25; nothing for a zero or negative denominator or a part that is
// not a plain decimal number.
std::optional<double> parse_frame_rate(std::string_view text);

std::expected<VideoStreamInfo, std::string> probe_video_stream(const std::filesystem::path& path,
                                                               const ProbeOptions& options = {});

// Reads ffprobe's JSON answer (its `streams` array).
std::expected<VideoStreamInfo, std::string> parse_probe_output(std::string_view json_text);

}  // namespace mirrowdale::direct_file
