#pragma once
// The source probe and the loudness scan inside this process.  Starting ffprobe or ffmpeg costs
// about 150 ms before it reads a byte (it loads libavformat and every codec library under it),
// most of what a start waits for before ffmpeg can begin; in the process that load is paid once.
// The libraries are not linked into the program, whose own start is measured: they live behind a
// module of ours, "mirrowdale-media-probe.so", loaded with dlopen at first use or by
// `preload_media_probe`, and never unloaded.  It is looked for beside the executable (a build
// folder), in "../lib/mirrowdale/" from there (an installed layout), then one folder up (the tests
// and benchmarks in a build folder's subfolders).
//
// The probe answers in ffprobe's own text, so the probe reads both the same way; the scan answers
// the loudest sample of what the ffmpeg scan writes out (see probe_module/entry.hpp).  Blocking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "services/transcode/probe_module/entry.hpp"

namespace mirrowdale::services::transcode {

inline constexpr const char* kMediaProbeModuleName = "mirrowdale-media-probe.so";

// The module's answer on one file.
struct InProcessProbe {
    bool answered = false;  // the file was opened and its streams read
    std::string facts;      // when answered: ffprobe's "-of default" sections (see probe_module/entry.hpp)
    std::string error;      // when not: why
};

// The module's loudness scan of one file.
struct InProcessPeak {
    bool answered = false;        // the audio was decoded and measured
    std::uint32_t magnitude = 0;  // when answered: of the largest 16-bit sample, 0 … 32768
    bool settled = false;         // when answered: the scan ended once `magnitude` reached the settled value
    std::string error;            // when not: why
};

// The module's entries.
struct MediaProbeModule {
    ProbeSourceEntry probe_source = nullptr;
    ScanSamplePeakEntry scan_sample_peak = nullptr;
};

// Loads the first of `candidates` that exists and answers every entry; the loader's reasons when
// none does.
std::expected<MediaProbeModule, std::string> load_probe_module(std::span<const std::filesystem::path> candidates);

// Loads the process's module once (concurrent first callers wait for the one load).  False when it
// cannot be loaded, which is logged once; the probe then runs ffprobe, the scan ffmpeg.  Loading holds the dynamic
// loader's lock, which every new thread of the process waits for: call it off the start-up path.
bool preload_media_probe();

// Nothing when the module cannot be loaded.  Stops (not answered) once `abandoned` turns true or
// `limit` has passed.
std::optional<InProcessProbe> probe_in_process(const std::filesystem::path& input,
                                               const std::function<bool()>& abandoned, std::chrono::milliseconds limit);

// Nothing when the module cannot be loaded.  The loudest sample of the first `span` of the audio
// stream ffmpeg would scan, ending early at one of `settled_magnitude` or more.  Stops (not
// answered) once `abandoned` turns true or `limit` has passed.
std::optional<InProcessPeak> scan_peak_in_process(const std::filesystem::path& input, std::chrono::microseconds span,
                                                  std::uint32_t settled_magnitude,
                                                  const std::function<bool()>& abandoned,
                                                  std::chrono::milliseconds limit);

}  // namespace mirrowdale::services::transcode
