/*
 * Runs ffmpeg, ffprobe and ionice as child processes and turns their exit status or JSON into
 * plain answers. Every child goes through `MediaTools::run`, which counts it and reports an
 * `Outcome`. Whether the two tools start and whether CUDA works is settled on first request behind
 * separate once flags and kept for the life of the instance. A probe passes ffprobe's captured
 * text to `parse_probe_output`, while an ffmpeg job gets the priority prefix and the hardware
 * arguments put into its command line. The free functions at the end share one instance.
 */
#include "services/media/media_probe.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/subprocess.hpp"

namespace mirrowdale::services {
namespace {

// These are input options to ffmpeg, so a job has to place them before the `-i` they apply to.
const std::vector<std::string> kCudaArgs = {"-hwaccel", "cuda"};
// Each program runs the command that follows it, so this must stand in front of the tool's own
// name.
const std::vector<std::string> kLowPriority = {"ionice", "-c", "3", "nice", "-n", "19"};

// Output beyond this is not kept: ffprobe's answer for three fields is a few hundred bytes.
constexpr std::size_t kCaptureLimit = 1 << 20;

// Accepts JSON integers only: 1920.0 and "1920" both give nothing. The parser stores non-negative
// integers as unsigned and negative ones as signed, hence the two branches.
std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// A decimal number in the whole text: no blanks, no hexadecimal forms, finite.
std::optional<double> as_decimal(const std::string& text) {
    // `strtod` skips leading blanks by itself, so they are refused here; trailing ones fail the
    // end check below.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
    // `strtod` sets `errno` on a range error but does not clear it, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // "12.5s" stops before the "s" and "N/A" at its first letter, so both fail the end check.
    // "inf" and "nan" are read in full and fail as not finite.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<MediaProbe> parse_probe_output(std::string_view json_text) {
    // With exceptions switched off, malformed text comes back as a discarded value, tested next.
    auto root = nlohmann::json::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    auto streams = root.find("streams");
    if (streams == root.end() || !streams->is_array() || streams->empty()) return std::nullopt;
    const auto& first = (*streams)[0];
    // The keys are checked first because `[]` on a constant JSON object requires the key to exist.
    if (!first.is_object() || !first.contains("width") || !first.contains("height")) return std::nullopt;
    auto width = as_u32(first["width"]);
    auto height = as_u32(first["height"]);
    auto format = root.find("format");
    if (!width || !height || format == root.end() || !format->is_object()) return std::nullopt;
    auto duration = format->find("duration");
    // The duration must be JSON text such as "12.5"; a bare number gives nothing.
    if (duration == format->end() || !duration->is_string()) return std::nullopt;
    auto seconds = as_decimal(duration->get<std::string>());
    if (!seconds) return std::nullopt;
    return MediaProbe{*width, *height, *seconds, stream_rotation(first)};
}

std::int32_t stream_rotation(const nlohmann::json& stream) {
    if (!stream.is_object()) return 0;
    // Reads degrees from an integer, a float or a decimal text, rounding to the nearest whole:
    // -89.6 becomes -90. Values beyond 3600 either way are passed over, which also keeps the
    // narrowing to 32 bits in range.
    auto whole = [](const nlohmann::json& v) -> std::optional<std::int32_t> {
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            if (n >= -3600 && n <= 3600) return static_cast<std::int32_t>(n);
        } else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) <= 3600) {
            return static_cast<std::int32_t>(std::lround(v.get<double>()));
        } else if (v.is_string()) {
            if (auto n = as_decimal(v.get<std::string>()); n && std::fabs(*n) <= 3600)
                return static_cast<std::int32_t>(std::lround(*n));
        }
        return std::nullopt;
    };
    // The first readable rotation wins, a 0 included. Entries without one are skipped, and the tag
    // is consulted only when the whole list yields nothing.
    if (auto side = stream.find("side_data_list"); side != stream.end() && side->is_array())
        for (const auto& entry : *side)
            if (entry.is_object() && entry.contains("rotation"))
                if (auto r = whole(entry["rotation"])) return *r;
    if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object() && tags->contains("rotate"))
        if (auto r = whole((*tags)["rotate"])) return *r;
    return 0;
}

// The path is made absolute without needing the file to exist; should that fail, it is used as
// given. From /media, "-a.mp4" becomes "file:/media/-a.mp4".
std::string tool_input_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return "file:" + (ec ? path : absolute).string();
}

// Rounds to milliseconds: 1.5 gives "1.500" and 2.0004 gives "2.000".
std::string seek_text(double seconds) { return fmt::format("{:.3f}", seconds); }

// A default-built value stands for a child that could not be started.
struct MediaTools::Outcome {
    bool started = false;
    bool exited_zero = false;
    std::string output;
    bool timed_out = false;
    bool succeeded() const { return started && exited_zero; }
};

// Every child runs in a group of its own (ionice and nice exec into the tool, so the group is the
// whole job), is killed with the group at its limit, and reads nothing: standard input is
// /dev/null. A child stopped at its limit counts as a failed one.
MediaTools::Outcome MediaTools::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                    bool capture) {
    util::RunOptions options;
    options.spawn.argv = argv;
    options.spawn.own_process_group = true;
    options.max_stdout_bytes = capture ? kCaptureLimit : 0;
    options.max_stderr_bytes = 0;
    options.timeout = limit;
    // Counted before the start, so a program that cannot be started counts too. Relaxed order is
    // enough because no other data depends on the number.
    started_.fetch_add(1, std::memory_order_relaxed);
    auto result = util::run(options);
    if (!result) return {};
    return Outcome{true, result->success(), capture ? std::move(result->out) : std::string{}, result->timed_out};
}

MediaTools::MediaTools(MediaToolSettings settings) : settings_(std::move(settings)) {}

// Only the exit status matters, so the version text is not captured.
bool MediaTools::version_check(const std::string& program) {
    auto outcome = run({program, "-version"}, settings_.check_limit, false);
    return outcome.succeeded();
}

bool MediaTools::ffmpeg_available() {
    // Callers arriving during the first check wait for it and then read the flag without a lock. A
    // failed check is kept as well: a tool installed later is not noticed by this instance.
    std::call_once(ffmpeg_once_, [this] { ffmpeg_ok_ = version_check(settings_.ffmpeg); });
    return ffmpeg_ok_;
}

bool MediaTools::ffprobe_available() {
    std::call_once(ffprobe_once_, [this] { ffprobe_ok_ = version_check(settings_.ffprobe); });
    return ffprobe_ok_;
}

// Called from inside `cuda_once_`; the availability check has a once flag of its own, so the
// nesting cannot deadlock. The trial opens the device and sends one generated 16x16 frame to the
// null output, touching no media file.
std::vector<std::string> MediaTools::detect_ffmpeg_cuda() {
    if (!ffmpeg_available()) return {};
    // Builds list cuda among their methods whether or not a device exists; only opening one tells.
    auto trial = run({settings_.ffmpeg, "-hide_banner", "-nostdin", "-v", "error", "-init_hw_device", "cuda", "-f",
                      "lavfi", "-i", "nullsrc=s=16x16:d=0.04", "-frames:v", "1", "-f", "null", "-"},
                     settings_.check_limit, false);
    // A trial that cannot start or runs into its limit also means no hardware arguments.
    return trial.succeeded() ? kCudaArgs : std::vector<std::string>{};
}

// The span points into this instance and must not outlive it. The vector is not written again once
// the flag is set.
std::span<const std::string> MediaTools::ffmpeg_cuda_args() {
    std::call_once(cuda_once_, [this] { cuda_args_ = detect_ffmpeg_cuda(); });
    return cuda_args_;
}

// Shares the once flag with the detection, so it takes effect only before the first request for
// the arguments; afterwards it changes nothing.
void MediaTools::set_cuda_args_for_testing(std::vector<std::string> args) {
    std::call_once(cuda_once_, [&] { cuda_args_ = std::move(args); });
}

std::vector<std::string> MediaTools::low_priority_prefix() {
    auto outcome = run({settings_.ionice, "--version"}, settings_.check_limit, false);
    // An empty prefix still leaves a valid command line, which then runs at normal priority.
    if (!outcome.succeeded()) return {};
    return kLowPriority;
}

std::optional<MediaProbe> MediaTools::probe_media_info(const std::filesystem::path& path) {
    if (!ffprobe_available()) return std::nullopt;
    // Asks for both the side data and the "rotate" tag because `stream_rotation` reads either, and
    // for "v:0" so that the first stream in the answer is a video one.
    auto outcome = run({settings_.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "format=duration:stream=width,height:stream_tags=rotate:stream_side_data=rotation", "-of",
                        "json", tool_input_path(path)},
                       settings_.probe_limit, true);
    // A run stopped at its limit gives nothing, just like a file ffprobe cannot read.
    if (!outcome.succeeded()) return std::nullopt;
    return parse_probe_output(outcome.output);
}

// `job` may be called twice, with and then without hardware arguments, so it has to give a full
// argument list each time. `limit` applies to each attempt, so a retried job can take twice as
// long.
bool MediaTools::run_ffmpeg(const FfmpegJob& job, std::chrono::milliseconds limit, bool* timed_out) {
    if (!ffmpeg_available()) return false;
    auto attempt = [&](std::span<const std::string> hardware) {
        std::vector<std::string> argv = low_priority_prefix();
        argv.push_back(settings_.ffmpeg);
        argv.push_back("-nostdin");
        // The temporary list lives until the loop ends, so its strings can be moved out.
        for (auto& arg : job(hardware)) argv.push_back(std::move(arg));
        auto outcome = run(argv, limit, false);
        // Only ever set, never cleared: the caller must start it at false, and it stays true when
        // the hardware attempt timed out but the retry succeeded.
        if (timed_out && outcome.timed_out) *timed_out = true;
        return outcome.succeeded();
    };
    // With no hardware arguments the first attempt is already the plain one, and a failure is
    // final.
    auto hardware = ffmpeg_cuda_args();
    if (attempt(hardware)) return true;
    // A device that tested well can still refuse a stream (codec, size, driver state).
    return !hardware.empty() && attempt({});
}

std::uint64_t MediaTools::children_started() const { return started_.load(); }

MediaTools& media_tools() {
    // Built on first use, once even when threads race for it, so the cached tool facts are common
    // to the whole process.
    static MediaTools tools;
    return tools;
}

bool ffmpeg_available() { return media_tools().ffmpeg_available(); }
bool ffprobe_available() { return media_tools().ffprobe_available(); }
std::span<const std::string> ffmpeg_cuda_args() { return media_tools().ffmpeg_cuda_args(); }
std::vector<std::string> low_priority_prefix() { return media_tools().low_priority_prefix(); }
std::optional<MediaProbe> probe_media_info(const std::filesystem::path& path) {
    return media_tools().probe_media_info(path);
}

}  // namespace mirrowdale::services
