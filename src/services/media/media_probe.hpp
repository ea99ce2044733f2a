#pragma once
// The one place that talks to the external media tools: whether ffmpeg and ffprobe can be started,
// which hardware-decoding arguments ffmpeg can really use, the prefix that runs a job at idle I/O
// priority and niceness 19, a video's width, height and duration from ffprobe, and the running of
// ffmpeg jobs.
//
// What it promises about children: each gets `-nostdin` where the tool has it, standard input
// from /dev/null, its own process group that is killed whole at its time limit, and bounded
// output capture; media files are passed as absolute "file:" paths so that no name is read as an
// option or a protocol. Hardware decoding is used only when a test run on this machine succeeds
// (the build lists "cuda" even without a GPU), and a job that fails with it is tried once more
// without. The tool facts are worked out once per `MediaTools` and then read without locking.
// Everything blocks; run it on threads that may block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/media/media_files.hpp"

namespace mirrowdale::services {

// Width and height of the first video stream as stored, the container's duration in seconds,
// and the quarter turns the stream asks a player to show it with (a phone held upright stores
// 1280x720 and asks for -90 degrees).
struct MediaProbe {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration = 0.0;
    std::int32_t rotation = 0;
    // The size a player shows: width and height swapped for a quarter turn either way.
    bool turned() const { return (rotation % 180 + 180) % 180 == 90; }
    std::uint32_t displayed_width() const { return turned() ? height : width; }
    std::uint32_t displayed_height() const { return turned() ? width : height; }
    friend bool operator==(const MediaProbe&, const MediaProbe&) = default;
};

// The display rotation of one ffprobe stream object in degrees: its display-matrix side data,
// else the older "rotate" tag; 0 when it has neither.
std::int32_t stream_rotation(const nlohmann::json& stream);

// Reads ffprobe's JSON answer; nothing unless the first stream has integer width and height and
// the format's duration is a text holding a finite decimal number.
std::optional<MediaProbe> parse_probe_output(std::string_view json_text);

// The programs and time limits the media tools run with. Tests point the programs elsewhere and
// shorten the limits.
struct MediaToolSettings {
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    std::string ionice = "ionice";
    std::chrono::milliseconds check_limit{10'000};      // -version, hardware test, ionice
    std::chrono::milliseconds probe_limit{30'000};      // one ffprobe run
    std::chrono::milliseconds thumbnail_limit{60'000};  // one frame for a thumbnail
    std::chrono::milliseconds preview_limit{180'000};   // eight preview frames in one run
};

// An ffmpeg job: given the hardware-decoding input options to use (possibly none), answers the
// job's own arguments, which follow "ffmpeg" on the command line.
using FfmpegJob = std::function<std::vector<std::string>(std::span<const std::string> hardware_args)>;

class MediaTools {
public:
    explicit MediaTools(MediaToolSettings settings = {});
    MediaTools(const MediaTools&) = delete;
    MediaTools& operator=(const MediaTools&) = delete;

    const MediaToolSettings& settings() const { return settings_; }

    bool ffmpeg_available();
    bool ffprobe_available();
    // Empty, or "-hwaccel" "cuda" when a CUDA device could really be opened.
    std::span<const std::string> ffmpeg_cuda_args();
    // Empty, or "ionice" "-c" "3" "nice" "-n" "19"; asked afresh on every call.
    std::vector<std::string> low_priority_prefix();

    std::optional<MediaProbe> probe_media_info(const std::filesystem::path& path);

    // Runs one ffmpeg job with output discarded; true when ffmpeg started and exited with 0 within
    // the limit. A failure with hardware arguments is retried once without them. `timed_out`, when
    // given, is set when a run was stopped at the limit (which says nothing about the file).
    bool run_ffmpeg(const FfmpegJob& job, std::chrono::milliseconds limit, bool* timed_out = nullptr);

    // Fixes the hardware arguments instead of testing the machine; for tests of the fallback.
    void set_cuda_args_for_testing(std::vector<std::string> args);

    // How many children this instance has started; lets tests see that facts are cached.
    std::uint64_t children_started() const;

private:
    struct Outcome;
    Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool capture);
    bool version_check(const std::string& program);
    std::vector<std::string> detect_ffmpeg_cuda();

    MediaToolSettings settings_;
    std::once_flag ffmpeg_once_, ffprobe_once_, cuda_once_;
    bool ffmpeg_ok_ = false;
    bool ffprobe_ok_ = false;
    std::vector<std::string> cuda_args_;
    std::atomic<std::uint64_t> started_{0};
};

// The process-wide tools with the default settings.
MediaTools& media_tools();

// A media path as ffmpeg and ffprobe must see it: absolute, behind the "file:" protocol.
std::string tool_input_path(const std::filesystem::path& path);

// Seconds with exactly three digits after the point, as seek positions are written.
std::string seek_text(double seconds);

// The process-wide forms of the tools' answers.
bool ffmpeg_available();
bool ffprobe_available();
std::span<const std::string> ffmpeg_cuda_args();
std::vector<std::string> low_priority_prefix();
std::optional<MediaProbe> probe_media_info(const std::filesystem::path& path);

}  // namespace mirrowdale::services
