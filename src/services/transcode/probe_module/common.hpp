#pragma once
// What the module's entries share: a file opened as ffmpeg and ffprobe open it, the reason a call
// failed written into the caller's buffer, and libav kept quiet.

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdio>
#include <memory>

#include "services/transcode/probe_module/entry.hpp"

namespace mirrowdale::services::transcode::probe_module {

struct CloseInput {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
using Input = std::unique_ptr<AVFormatContext, CloseInput>;

// Opens `path` with every program of a transport stream scanned, as both tools do.  `interrupted`
// is looked at by every read and between the packets that reading the stream info takes.  0 or
// libavformat's error.
inline int open_input(const char* path, ProbeInterrupted interrupted, void* context, Input& input) {
    AVFormatContext* opened = avformat_alloc_context();
    if (opened == nullptr) return AVERROR(ENOMEM);
    opened->interrupt_callback = {interrupted, context};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    const int status = avformat_open_input(&opened, path, nullptr, &options);  // frees `opened` on failure
    av_dict_free(&options);
    if (status < 0) return status;
    input.reset(opened);
    return 0;
}

inline void put_reason(char* error, std::size_t error_size, const char* reason) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", reason);
}

inline void put_libav_reason(char* error, std::size_t error_size, int status) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, reason, sizeof reason);
    put_reason(error, error_size, reason);
}

// What went wrong comes back as the answer's reason; libav's own lines would only reach the
// program's standard output.
inline void quiet_libav() {
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
}

}  // namespace mirrowdale::services::transcode::probe_module
