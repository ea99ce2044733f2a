#pragma once
// The source probe inside this process.  Starting ffprobe costs about 150 ms before it reads a byte
// (it loads libavformat and every codec library under it), most of what a start waits for before
// ffmpeg can begin; in the process that load is paid once.  The libraries are not linked into the
// program, whose own start is measured: they live behind a module of ours, "mirrowdale-media-probe.so",
// loaded with dlopen at first use or by `preload_media_probe`, and never unloaded.  It is looked
// for beside the executable (a build folder), in "../lib/mirrowdale/" from there (an installed
// layout), then one folder up (the tests and benchmarks in a build folder's subfolders).
//
// The module answers in ffprobe's own text, so the probe reads both the same way.  Blocking.

#include <chrono>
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

// Loads the first of `candidates` that exists and answers the entry; the loader's reasons when
// none does.
std::expected<ProbeSourceEntry, std::string> load_probe_module(std::span<const std::filesystem::path> candidates);

// Loads the process's module once (concurrent first callers wait for the one load).  False when it
// cannot be loaded, which is logged once; the probe then runs ffprobe.  Loading holds the dynamic
// loader's lock, which every new thread of the process waits for: call it off the start-up path.
bool preload_media_probe();

// Nothing when the module cannot be loaded.  Stops (not answered) once `abandoned` turns true or
// `limit` has passed.
std::optional<InProcessProbe> probe_in_process(const std::filesystem::path& input,
                                               const std::function<bool()>& abandoned, std::chrono::milliseconds limit);

}  // namespace mirrowdale::services::transcode
