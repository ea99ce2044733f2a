#include "services/transcode/ffmpeg_command.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <future>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "services/media/path_text.hpp"
#include "services/transcode/child_run.hpp"
#include "services/transcode/in_process_probe.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::transcode {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The trimmed lines of a text.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(trim(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    text = trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Paths in the argument list are text, invalid UTF-8 replaced.
std::string path_text(const fs::path& path) { return lossy_path_text(path.string()); }

std::optional<ToolOutput> counted(const std::vector<std::string>& argv, const std::function<bool()>& abandoned) {
    auto out = run_tool(argv, abandoned);
    if (!out || !out->success()) return std::nullopt;
    return out;
}

std::string three_decimals(double value) { return fmt::format("{:.3f}", value); }

// Remuxed segments are fragmented MP4: the copied video needs the tag (and for HEVC the
// filter) of its own codec, or ffmpeg refuses the stream outright.
void add_remux_codec_args(std::string_view codec, std::vector<std::string>& args) {
    if (codec == "hevc") {
        args.insert(args.end(), {"-bsf:v", "hevc_mp4toannexb", "-tag:v", "hvc1"});
    } else if (codec == "h264") {
        args.insert(args.end(), {"-tag:v", "avc1"});
    }
}

std::vector<std::string> remux_args(const std::string& input, const fs::path& output_dir, double start_position,
                                    const VideoProbe& probe) {
    const double start = std::max(start_position, 0.0);
    const double target = probe.duration > 0 ? std::min(std::max(probe.duration - 1, 0.0), start) : start;
    std::vector<std::string> args{"ffmpeg", "-y"};
    if (target > 0) args.insert(args.end(), {"-ss", three_decimals(target)});
    args.insert(args.end(), {"-i", input, "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
    add_remux_codec_args(probe.video_codec, args);
    args.insert(args.end(), {"-avoid_negative_ts", "make_zero", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time",
                             "2", "-hls_list_size", "0", "-hls_flags", "append_list+independent_segments",
                             "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                             path_text(output_dir / "segment_%d.m4s"), path_text(output_dir / "playlist.m3u8")});
    return args;
}

std::string filter_chain(const TranscodeOptions& options, bool gpu) {
    const auto dims = resolution_dimensions(options.resolution);
    if (gpu) return dims ? fmt::format("scale_cuda={}:-2", dims->first) : "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2";
    std::string chain;
    if (dims) chain = fmt::format("scale={}:-2:flags=lanczos,", dims->first);
    return chain + "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
}

std::string keyframe_interval(double fps) {
    if (!(fps > 0)) return "60";
    const double twice = std::floor(2 * fps);
    return fmt::format("{}", static_cast<std::uint64_t>(std::clamp(twice, 0.0, 4294967295.0)));
}

std::vector<std::string> encode_args(const std::string& input, const fs::path& output_dir,
                                     const TranscodeOptions& options, double start_position, std::optional<double> gain,
                                     bool force_cfr, const VideoProbe& probe, const HwCaps& caps) {
    const double target =
        probe.duration > 0 && start_position >= probe.duration ? std::max(probe.duration - 1, 0.0) : start_position;
    const double input_seek = target > 2 ? target - 2 : 0.0;
    const double output_seek = std::min(2.0, target);
    const bool gpu = caps.full_gpu();

    std::vector<std::string> args{"ffmpeg", "-y"};
    if (input_seek > 0) args.insert(args.end(), {"-ss", three_decimals(input_seek)});
    if (gpu) args.insert(args.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
    args.insert(args.end(), {"-i", input});
    if (output_seek > 0) args.insert(args.end(), {"-ss", three_decimals(output_seek)});
    args.insert(args.end(), {"-vf", filter_chain(options, gpu)});
    if (force_cfr && probe.fps > 0) args.insert(args.end(), {"-r", shortest_decimal(probe.fps), "-vsync", "cfr"});
    args.insert(args.end(), {"-force_key_frames", "expr:gte(t,n_forced*2)"});
    const std::string g = keyframe_interval(probe.fps);
    if (caps.nvenc) {
        args.insert(args.end(), {"-c:v", "h264_nvenc", "-preset", "p1", "-g", g, "-keyint_min", g});
    } else {
        args.insert(args.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", g, "-keyint_min", g});
    }
    if (options.bitrate) {
        args.insert(args.end(), {"-b:v", *options.bitrate});
    } else {
        args.insert(args.end(), {"-crf", "23"});
    }
    if (probe.has_audio) {
        args.insert(args.end(), {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "192k"});
        if (const auto applied = audible_gain(gain)) {
            args.insert(args.end(), {"-af", fmt::format("volume={}dB", shortest_decimal(*applied))});
            util::log::info(kLogTarget, "[Transcode] Audio peak attenuation: {:+.1f} dB", *applied);
        }
    } else {
        args.emplace_back("-an");
    }
    args.insert(args.end(), {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_flags", "append_list",
                             "-hls_segment_filename", path_text(output_dir / "segment_%d.ts"),
                             path_text(output_dir / "playlist.m3u8")});
    return args;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution_dimensions(
    const std::optional<std::string>& resolution) {
    struct Row {
        std::string_view name;
        std::uint32_t width, height;
    };
    static constexpr Row kRows[] = {{"480p", 854, 480},    {"720p", 1280, 720},   {"1080p", 1920, 1080},
                                    {"1440p", 2560, 1440}, {"2160p", 3840, 2160}, {"4k", 3840, 2160}};
    if (!resolution) return std::nullopt;
    for (const auto& row : kRows)
        if (row.name == *resolution) return std::pair{row.width, row.height};
    return std::nullopt;
}

bool is_valid_bitrate(std::string_view text) {
    static const std::regex kPattern("[0-9]{1,9}(\\.[0-9]{1,3})?[kKmM]?");
    return text.size() <= 16 && std::regex_match(text.begin(), text.end(), kPattern);
}

void apply_stream_probe(std::string_view output, VideoProbe& probe) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = trim(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "width") {
            probe.width = parse_u32(value).value_or(1920);
        } else if (key == "height") {
            probe.height = parse_u32(value).value_or(1080);
        } else if (key == "duration") {
            probe.duration = parse_double(value).value_or(0.0);
        } else if (key == "codec_name") {
            probe.video_codec = std::string(value);
        } else if (key == "avg_frame_rate") {
            const auto slash = value.find('/');
            if (slash == std::string_view::npos) continue;
            const double num = parse_double(value.substr(0, slash)).value_or(0.0);
            const double den = parse_double(value.substr(slash + 1)).value_or(1.0);
            if (den > 0) probe.fps = num / den;
        }
    }
}

void apply_source_probe(std::string_view output, VideoProbe& probe) {
    // "[STREAM]" … "[/STREAM]" once a stream, in stream order, then "[FORMAT]" … "[/FORMAT]".  A
    // section may hold sections of its own: a stream its side data (a phone video's rotation), a
    // transport stream its "[PROGRAM]"s with copies of their streams.  Only the entries of the
    // outermost sections count, and only the outermost streams.
    auto value_of = [](std::string_view body, std::string_view key) -> std::optional<std::string_view> {
        for (std::string_view line : lines(body))
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
                return line.substr(key.size() + 1);
        return std::nullopt;
    };
    bool video_seen = false;
    bool audio_seen = false;
    std::optional<double> container_duration;
    std::vector<std::string_view> open;  // the sections a line is in, outermost first
    std::string body;                    // the entries of the outermost one
    for (const std::string_view line : lines(output)) {
        if (line.starts_with("[/")) {
            if (open.empty()) continue;
            const std::string_view section = open.front();
            open.pop_back();
            if (!open.empty()) continue;
            if (section == "[STREAM]") {
                const auto type = value_of(body, "codec_type");
                if (type == "video" && !video_seen) apply_stream_probe(body, probe);
                video_seen = video_seen || type == "video";
                audio_seen = audio_seen || type == "audio";
            } else if (section == "[FORMAT]") {
                if (auto duration = value_of(body, "duration"))
                    container_duration = parse_double(*duration).value_or(0.0);
            }
        } else if (line.starts_with('[')) {
            if (open.empty()) body.clear();
            open.push_back(line);
        } else if (open.size() == 1) {
            body.append(line).append("\n");
        }
    }
    if (probe.duration <= 0 && container_duration) probe.duration = *container_duration;
    probe.has_audio = audio_seen;
}

double attenuation_for_peak(double peak_db) { return std::max(std::min(-2.0 - peak_db, 0.0), -12.0); }

std::optional<double> audible_gain(std::optional<double> gain) {
    if (gain && *gain < -0.5) return gain;
    return std::nullopt;
}

std::optional<double> parse_max_volume(std::string_view report) {
    static const std::regex kPeak(R"(max_volume:\s*([-\d.]+)\s*dB)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(report.begin(), report.end(), match, kPeak)) return std::nullopt;
    return parse_double(std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length())));
}

double volumedetect_peak_db(std::uint32_t magnitude) {
    // As volumedetect computes it, operation for operation, so that the printed tenth is the same.
    if (magnitude == 0) return -91.0;
    const std::uint64_t power = static_cast<std::uint64_t>(magnitude) * magnitude;
    return -(-std::log10(static_cast<double>(power) / static_cast<double>(0x8000 * 0x8000)) * 10);
}

double attenuation_for_peak_sample(std::uint32_t magnitude) {
    // Through the report's own text, as a finished scan reads it.
    const auto peak = parse_max_volume(fmt::format("max_volume: {:.1f} dB", volumedetect_peak_db(magnitude)));
    return attenuation_for_peak(peak.value_or(0.0));
}

std::uint32_t settled_peak_magnitude() {
    // The attenuation only grows with the peak, so it is settled from the first magnitude that
    // gives the full-scale one.
    static const std::uint32_t settled = [] {
        const double full_scale = attenuation_for_peak_sample(0x8000);
        std::uint32_t magnitude = 0x8000;
        while (magnitude > 0 && attenuation_for_peak_sample(magnitude - 1) == full_scale) --magnitude;
        return magnitude;
    }();
    return settled;
}

bool SamplePeak::add(std::string_view piece) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t at = 0;
    if (low_ && !piece.empty()) {
        take(*low_, bytes[0]);
        low_.reset();
        at = 1;
    }
    for (; at + 1 < piece.size(); at += 2) take(bytes[at], bytes[at + 1]);
    if (at < piece.size()) low_ = bytes[at];
    return peak_ >= settled_;
}

void SamplePeak::take(unsigned char low, unsigned char high) {
    const std::int32_t sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    peak_ = std::max(peak_, static_cast<std::uint32_t>(sample < 0 ? -sample : sample));
}

std::string shortest_decimal(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of("eE") == std::string::npos) return text;
    text = fmt::format("{:.17f}", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

namespace {

// Runs `work` on a thread of its own, or later on the caller's when no thread can be made.
template <class F>
std::future<std::invoke_result_t<F>> beside(F work) {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

// How long the probe in this process may take: as long as an ffprobe run may.
constexpr std::chrono::milliseconds kProbeLimit = 120s;

// ffprobe's sections of every stream and of the container: from the module inside this process
// where the probe is the default ffprobe and the module is there, else from an ffprobe run.
// Nothing when the file could not be read, the probe was abandoned or ran out of time.
std::optional<std::string> source_probe_text(const fs::path& input, const std::function<bool()>& abandoned,
                                             const Tools& tools) {
    if (tools.ffprobe == Tools{}.ffprobe) {
        if (auto in_process = probe_in_process(input, abandoned, kProbeLimit)) {
            if (in_process->answered) return std::move(in_process->facts);
            util::log::info(kLogTarget, "[Transcode] Probe failed: {}", in_process->error);
            return std::nullopt;
        }
    }
    auto out = counted({tools.ffprobe, "-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,width,height,duration,avg_frame_rate:format=duration", "-of",
                        "default", path_text(input)},
                       abandoned);
    if (!out) return std::nullopt;
    return std::move(out->out);
}

// The probe; `complete` tells whether the file was read, so that the result describes the file
// rather than a passing failure.  One reading tells all: the first video stream's fields, whether
// there is an audio stream, and the container's duration (for a stream without one).
VideoProbe probe_counted(const fs::path& input, const std::function<bool()>& abandoned, const Tools& tools,
                         bool& complete) {
    VideoProbe probe;
    const auto text = source_probe_text(input, abandoned, tools);
    if (text) apply_source_probe(*text, probe);
    complete = text.has_value();
    util::log::info(kLogTarget, "[Transcode] Detected: {}x{}, {:.1f}s, {:.2f}fps, audio={}", probe.width, probe.height,
                    probe.duration, probe.fps, probe.has_audio);
    return probe;
}

}  // namespace

VideoProbe probe_video(const fs::path& input, const std::function<bool()>& abandoned, const Tools& tools) {
    bool complete = false;
    return probe_counted(input, abandoned, tools, complete);
}

namespace {

// The loudness scan measures the start of the audio only: a start should not wait for more.
constexpr std::chrono::seconds kLoudnessSpan = 15s;
// How long a scan may take: as long as an ffmpeg scan may.
constexpr std::chrono::milliseconds kScanLimit = 120s;

}  // namespace

LoudnessScan scan_loudness(const fs::path& input, const std::function<bool()>& abandoned, const Tools& tools) {
    // Inside the process where the scan is the default ffmpeg and the module is there: the module
    // measures the samples the ffmpeg scan below writes out, in milliseconds rather than the
    // ~150 ms an ffmpeg takes to start, so the scan has usually answered by the time the probe
    // has.  Its peak is that of exactly the span, where the report may count a few samples past it.
    if (tools.ffmpeg == Tools{}.ffmpeg) {
        if (auto in_process =
                scan_peak_in_process(input, kLoudnessSpan, settled_peak_magnitude(), abandoned, kScanLimit)) {
            if (in_process->answered) return {attenuation_for_peak_sample(in_process->magnitude), in_process->settled};
            if (!(abandoned && abandoned()))
                util::log::info(kLogTarget, "[Transcode] Loudness scan found nothing: {}", in_process->error);
            return {};
        }
    }
    // volumedetect measures 16-bit samples of the first 15 seconds and reports only at its end.
    // Those samples are written out as they pass: "-f null" encodes audio as 16-bit PCM too, so
    // the raw stream changes nothing of what is measured, it only lets it be seen.  The stream
    // stops at 15 seconds exactly, where volumedetect may measure a few samples more, so its peak
    // is never above the report's.  A peak that already gives the attenuation of full scale ends
    // the scan there with the report's answer, as no later sample can be louder than full scale;
    // otherwise the report decides.
    SamplePeak watch;
    auto out = run_tool({tools.ffmpeg, "-i", path_text(input), "-vn", "-af", "volumedetect", "-t",
                         fmt::format("{}", kLoudnessSpan.count()), "-f", "s16le", "-"},
                        abandoned, kScanLimit, [&](std::string_view piece) { return watch.add(piece); });
    if (!out) return {};
    if (out->cut_short) return {attenuation_for_peak_sample(watch.peak()), true};
    if (!out->success()) return {};
    auto peak = parse_max_volume(out->err);
    if (!peak) return {};
    return {attenuation_for_peak(*peak), false};
}

std::optional<double> detect_max_volume(const fs::path& input, const std::function<bool()>& abandoned,
                                        const Tools& tools) {
    return scan_loudness(input, abandoned, tools).gain;
}

SourceFacts probe_source(const fs::path& input, bool scan, const std::function<bool()>& abandoned, const Tools& tools,
                         const std::function<void(const VideoProbe&, std::optional<double>)>& once_probed) {
    // The scan starts beside the probe and is stopped as soon as the probe finds no audio.
    std::atomic<bool> no_audio{false};
    std::future<std::optional<double>> scanned;
    if (scan) {
        scanned = beside([&] {
            return detect_max_volume(
                input, [&] { return no_audio.load() || (abandoned && abandoned()); }, tools);
        });
    }
    SourceFacts facts;
    bool complete = false;
    facts.probe = probe_counted(input, abandoned, tools, complete);
    if (!facts.probe.has_audio) no_audio.store(true);
    const bool wanted = scanned.valid() && facts.probe.has_audio;
    // A deferred scan (no thread could be made) has not even begun.
    if (wanted && scanned.wait_for(0s) == std::future_status::ready) {
        facts.gain = scanned.get();
        facts.scanned = true;
    }
    // Before a scan that is no longer wanted has been stopped, and before one still running ends.
    if (once_probed) once_probed(facts.probe, facts.gain);
    if (scanned.valid()) {
        auto gain = scanned.get();
        if (wanted) {
            facts.gain = gain;
            facts.scanned = true;
        }
    }
    facts.complete = complete && !(abandoned && abandoned());
    return facts;
}

HwCaps probe_hw_caps(const Tools& tools) {
    const std::vector<std::string> frame{"-f", "lavfi", "-i", "color=c=black:s=256x144:d=1", "-frames:v", "1"};
    std::vector<std::string> nvenc{tools.ffmpeg, "-hide_banner", "-v", "error"};
    nvenc.insert(nvenc.end(), frame.begin(), frame.end());
    nvenc.insert(nvenc.end(), {"-c:v", "h264_nvenc", "-f", "null", "-"});
    std::vector<std::string> gpu{tools.ffmpeg, "-hide_banner",      "-v", "error", "-init_hw_device",
                                 "cuda=gpu",   "-filter_hw_device", "gpu"};
    gpu.insert(gpu.end(), frame.begin(), frame.end());
    gpu.insert(gpu.end(), {"-vf", "format=nv12,hwupload,scale_cuda=128:72", "-c:v", "h264_nvenc", "-f", "null", "-"});

    auto works = [](const std::vector<std::string>& argv) {
        auto out = run_tool(argv, {}, 20s);
        return out && out->success();
    };
    HwCaps caps;
    caps.nvenc = works(nvenc);
    if (caps.nvenc && works(gpu)) caps.cuda_hwaccel = caps.scale_cuda = true;
    util::log::info(kLogTarget, "[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, full_gpu={}",
                    caps.nvenc, caps.cuda_hwaccel, caps.scale_cuda, caps.full_gpu());
    return caps;
}

HwCaps hw_caps_of_machine(const Tools& tools, const fs::path& devices) {
    std::error_code ec;
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("nvidia")) return probe_hw_caps(tools);
    HwCaps none;
    util::log::info(kLogTarget, "[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, full_gpu={}",
                    none.nvenc, none.cuda_hwaccel, none.scale_cuda, none.full_gpu());
    return none;
}

namespace {

std::once_flag hw_caps_once;
HwCaps hw_caps;
std::atomic<bool> hw_caps_known{false};

}  // namespace

const HwCaps& ensure_hw_caps_probed() {
    std::call_once(hw_caps_once, [] {
        hw_caps = hw_caps_of_machine();
        hw_caps_known.store(true, std::memory_order_release);
    });
    return hw_caps;
}

std::optional<HwCaps> hw_caps_if_probed() {
    if (!hw_caps_known.load(std::memory_order_acquire)) return std::nullopt;
    return hw_caps;
}

void start_hw_caps_probe() {
    if (hw_caps_known.load(std::memory_order_acquire)) return;
    try {
        std::thread([] { (void)ensure_hw_caps_probed(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the first play runs the trial.
    }
}

std::vector<std::string> build_ffmpeg_args(const fs::path& input, const fs::path& output_dir,
                                           const TranscodeOptions& options, double start_position,
                                           std::optional<double> gain, bool force_cfr, const VideoProbe& probe,
                                           const HwCaps& caps) {
    const std::string in = path_text(input);
    if (options.remux) return remux_args(in, output_dir, start_position, probe);
    return encode_args(in, output_dir, options, start_position, gain, force_cfr, probe, caps);
}

}  // namespace mirrowdale::services::transcode
