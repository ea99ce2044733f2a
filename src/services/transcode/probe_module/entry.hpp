#pragma once
// The one entry of the media-probe module (see services/transcode/in_process_probe.hpp), shared by
// the module and the program that loads it.  C linkage, so that it is found by name, and nothing
// but C types cross it: the module is built apart from the program and no exception may pass.

#include <cstddef>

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
// entries, are left out).  0 when it did; otherwise a negative code, with the reason in `error`
// (always ended by a NUL within `error_size`) and nothing written.
using ProbeSourceEntry = int (*)(const char* path, ProbeInterrupted interrupted, ProbeWrite write, void* context,
                                 char* error, std::size_t error_size);
}

inline constexpr const char* kProbeSourceEntry = "mirrowdale_probe_source";

}  // namespace mirrowdale::services::transcode
