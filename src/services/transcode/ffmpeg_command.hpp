#pragma once
// The decisions of an HLS transcode that need no running session: what the source is (FFmpeg's
// libraries in this process, or ffprobe), how loud its audio peaks (a volume scan, in this process
// or by ffmpeg, giving an attenuation), what this machine's ffmpeg can really do on the GPU, and
// from those the complete ffmpeg argument list.
//
// The GPU path is chosen by encoding one frame with it, never by what ffmpeg lists: Debian's
// ffmpeg lists NVENC and CUDA on machines without any GPU.  Every tool gets its arguments as
// separate texts, never through a shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/transcode/stream_types.hpp"

namespace mirrowdale::services::transcode {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::services::transcode";

// What a probe learned about a source; each field keeps its default when the probe says nothing.
struct VideoProbe {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    double duration = 0.0;
    double fps = 30.0;
    bool has_audio = true;
    std::string video_codec;  // ffprobe's codec name of the first video stream, empty when unknown
    friend bool operator==(const VideoProbe&, const VideoProbe&) = default;
};

// What the installed ffmpeg can really do.  The full GPU path needs all three.
struct HwCaps {
    bool nvenc = false;
    bool cuda_hwaccel = false;
    bool scale_cuda = false;
    bool full_gpu() const { return nvenc && cuda_hwaccel && scale_cuda; }
};

// Which programs to run; tests point them elsewhere.  While `ffprobe` is the default one, the probe
// runs inside the process instead where it can (services/transcode/in_process_probe.hpp): it reads
// the file with the same libraries.  So does the loudness scan while `ffmpeg` is the default one
// (the encoding ffmpeg is always run).  Another tool named here is run.
struct Tools {
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution_dimensions(
    const std::optional<std::string>& resolution);

// A bitrate ffmpeg takes as a number: digits with an optional fraction and one k/K/m/M suffix.
bool is_valid_bitrate(std::string_view text);

// The probe's reading of ffprobe's key=value lines for the first video stream.
void apply_stream_probe(std::string_view output, VideoProbe& probe);
// The probe's reading of ffprobe's sections of every stream and of the container (or of the
// in-process probe's, which are written alike): the first video stream by `apply_stream_probe`,
// `has_audio` by whether any stream is audio, and the container's duration where the video stream
// gave no positive one.
void apply_source_probe(std::string_view output, VideoProbe& probe);

// The attenuation that brings a peak of `peak_db` to -2 dB: never a boost, never below -12 dB.
double attenuation_for_peak(double peak_db);
// The part of a scan's attenuation that reaches the ffmpeg arguments: none when there is none or
// when it is too small to hear (-0.5 dB and above), so such a scan leaves the arguments as they
// are without one.
std::optional<double> audible_gain(std::optional<double> gain);
// The peak of volumedetect's report ("max_volume: -3.1 dB"), when it has one.
std::optional<double> parse_max_volume(std::string_view report);

// volumedetect measures 16-bit samples: the peak it reports for a largest sample magnitude of
// `magnitude` (0 … 32768, where 32768 is the magnitude of -32768), and the attenuation that report
// gives.  So no peak it reports is above full scale.
double volumedetect_peak_db(std::uint32_t magnitude);
double attenuation_for_peak_sample(std::uint32_t magnitude);
// The smallest sample magnitude at which the attenuation is already that of a full-scale peak:
// a louder sample later in the scan could not change it.
std::uint32_t settled_peak_magnitude();

// The largest sample magnitude of raw 16-bit little-endian audio read piece by piece (a piece may
// end inside a sample).
class SamplePeak {
public:
    // True once the peak settles the attenuation.
    bool add(std::string_view piece);
    std::uint32_t peak() const { return peak_; }

private:
    void take(unsigned char low, unsigned char high);

    std::uint32_t settled_ = settled_peak_magnitude();
    std::uint32_t peak_ = 0;
    std::optional<unsigned char> low_;  // the first byte of a sample split between two pieces
};

// Shortest decimal form that reads back to the same double, without exponent.
std::string shortest_decimal(double value);

// Blocking; gives up (answering the defaults it has so far) once `abandoned` turns true.
VideoProbe probe_video(const std::filesystem::path& input, const std::function<bool()>& abandoned = {},
                       const Tools& tools = {});
// Blocking; nothing on any failure or when abandoned.
std::optional<double> detect_max_volume(const std::filesystem::path& input, const std::function<bool()>& abandoned = {},
                                        const Tools& tools = {});
// What `detect_max_volume` answers, and whether the scan ended before the end of its 15 seconds
// because the samples seen so far already decided the attenuation.
struct LoudnessScan {
    std::optional<double> gain;
    bool settled_early = false;
};
LoudnessScan scan_loudness(const std::filesystem::path& input, const std::function<bool()>& abandoned = {},
                           const Tools& tools = {});

// What a start needs to know of its source.
struct SourceFacts {
    VideoProbe probe;
    std::optional<double> gain;  // the loudness scan's attenuation, when it found one
    bool scanned = false;        // the scan's answer is in `gain` (asked for, and the source has audio)
    bool complete = false;       // the probe read the file and nothing was abandoned
};
// `probe_video` and, when `scan` is set, `detect_max_volume` at once: the scan runs beside the
// probe and is stopped as soon as the probe finds no audio, so a source with audio waits for the
// longer of the two rather than for both.  As soon as the probe has answered, `once_probed` is
// called on the calling thread with the probe and the scan's attenuation if the scan has already
// answered (nothing otherwise), before a scan still running is waited for: a start can get
// ffmpeg going meanwhile.  Blocking.
SourceFacts probe_source(const std::filesystem::path& input, bool scan, const std::function<bool()>& abandoned = {},
                         const Tools& tools = {},
                         const std::function<void(const VideoProbe&, std::optional<double>)>& once_probed = {});

// One-frame encodes: h264_nvenc alone, then with CUDA upload and scale_cuda.  Blocking.
HwCaps probe_hw_caps(const Tools& tools = {});
// No NVIDIA encoder can work without the driver's device files ("nvidia0", "nvidiactl", …) in
// `devices`: there the trial is not run at all and nothing is offered; elsewhere `probe_hw_caps`.
HwCaps hw_caps_of_machine(const Tools& tools = {}, const std::filesystem::path& devices = "/dev");
// The process's capabilities, those of `hw_caps_of_machine` with the default tools, probed once
// (concurrent first callers wait for the one run).
const HwCaps& ensure_hw_caps_probed();
// The process's capabilities once they are known, nothing while the one run has not ended.
std::optional<HwCaps> hw_caps_if_probed();
// Starts the one run on a thread of its own and returns at once, so that the first play finds
// the answer ready.
void start_hw_caps_probe();

// The full list, program name first.  `caps` decides the encoder and filter path.
std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output_dir,
                                           const TranscodeOptions& options, double start_position,
                                           std::optional<double> gain, bool force_cfr, const VideoProbe& probe,
                                           const HwCaps& caps);

}  // namespace mirrowdale::services::transcode
