#pragma once
// The entries of the media-probe module (see services/transcode/in_process_probe.hpp), shared by
// the module and the program that loads it.  C linkage, so that they are found by name, and
// nothing but C types cross them: the module is built apart from the program and no exception may
// pass.

#include <cstddef>
#include <cstdint>

namespace mirrowdale::services::transcode {

extern "C" {
// Answers non-zero once the probe is to stop (the start was abandoned, or its time is up).
using ProbeInterrupted = int (*)(void* context);
// Receives the facts, in one or more pieces.
using ProbeWrite = void (*)(void* context, const char* text, std::size_t length);
// Opens `path` and reads its streams, as ffprobe does, and writes what
//   ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,duration,avg_frame_rate:format=duration
//           -of default <path>
// prints for them: one "[STREAM]" … "[/STREAM]" section per stream in stream order, then
// "[FORMAT]" … "[/FORMAT]" (the sections ffprobe nests in those, which carry none of these
// entries, are left out, but for a video stream's display matrix: "[SIDE_DATA]" with its
// "side_data_type" and "rotation" in whole degrees, as ffprobe nests it).  0 when it did; otherwise a negative code, with the reason in `error`
// (always ended by a NUL within `error_size`) and nothing written.
using ProbeSourceEntry = int (*)(const char* path, ProbeInterrupted interrupted, ProbeWrite write, void* context,
                                 char* error, std::size_t error_size);

// The loudest sample of the start of a file's audio.
struct SamplePeakScan {
    std::uint32_t magnitude;  // of the largest 16-bit sample: 0 … 32768 (that of -32768)
    int settled;              // non-zero when the scan ended as `magnitude` reached the settled value
};
// Decodes the audio stream that
//   ffmpeg -i <path> -vn -af volumedetect -t <span> -f s16le -
// decodes, and measures the samples it writes: the first `span_us` microseconds from the first
// decoded frame's time, converted to 16 bits by FFmpeg's own converter.  Ends early, `settled`,
// once a sample of `settled_magnitude` or more has been seen.  Packets that do not decode are
// skipped, as ffmpeg skips them, and a read error ends the audio.  0 with `answer` filled when
// it measured samples; otherwise a negative code with the reason in `error` (as above): no audio
// stream, no decoder, nothing decoded, most packets undecodable (where ffmpeg fails the run too),
// or interrupted.
using ScanSamplePeakEntry = int (*)(const char* path, std::int64_t span_us, std::uint32_t settled_magnitude,
                                    ProbeInterrupted interrupted, void* context, SamplePeakScan* answer, char* error,
                                    std::size_t error_size);
}

inline constexpr const char* kProbeSourceEntry = "mirrowdale_probe_source";
inline constexpr const char* kScanSamplePeakEntry = "mirrowdale_scan_sample_peak";

}  // namespace mirrowdale::services::transcode
