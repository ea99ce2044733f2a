// The media-probe module: FFmpeg's libraries read a source's streams inside the calling process,
// and the facts come back in the text ffprobe prints for them, so that one reader
// (`apply_source_probe`) serves both this module and an ffprobe run.  A module of its own, loaded
// at first use, so that only a process that probes pays for libavformat and the hundred codec
// libraries under it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "services/transcode/probe_module/common.hpp"
#include "services/transcode/probe_module/entry.hpp"

namespace {

using mirrowdale::services::transcode::ProbeInterrupted;
using mirrowdale::services::transcode::ProbeWrite;
namespace probe_module = mirrowdale::services::transcode::probe_module;
using probe_module::put_libav_reason;
using probe_module::put_reason;

void put(std::string& out, const char* key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
}

void put(std::string& out, const char* key, long long value) {
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    put(out, key, std::string_view(text, static_cast<std::size_t>(end - text)));
}

// A time as ffprobe prints it: seconds with six decimals, "N/A" where unknown.  Written without
// the process's locale, which the desktop shell sets and whose decimal mark may be a comma.
void put_time(std::string& out, const char* key, std::int64_t ts, AVRational base) {
    if (ts == AV_NOPTS_VALUE) return put(out, key, "N/A");
    char text[512];  // the widest double in fixed notation
    auto [end, ec] = std::to_chars(text, text + sizeof text, ts * av_q2d(base), std::chars_format::fixed, 6);
    put(out, key, ec == std::errc() ? std::string_view(text, static_cast<std::size_t>(end - text)) : "N/A");
}

// A dimension of a subtitle stream, which ffprobe gives as "N/A" when the stream has none.
void put_dimension(std::string& out, const char* key, int value) {
    if (value == 0) return put(out, key, "N/A");
    put(out, key, value);
}

// The quarter turn a player shows a video with (a phone held upright stores its picture on its
// side), in the side-data section ffprobe nests in the stream; nothing without a display matrix.
void put_rotation(std::string& out, const AVStream& stream) {
    std::size_t size = 0;
    const auto* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return;
    const double degrees = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (!std::isfinite(degrees)) return;
    out.append("[SIDE_DATA]\n");
    put(out, "side_data_type", "Display Matrix");
    put(out, "rotation", std::lround(degrees));
    out.append("[/SIDE_DATA]\n");
}

void put_stream(std::string& out, const AVStream& stream) {
    const AVCodecParameters& par = *stream.codecpar;
    out.append("[STREAM]\n");
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par.codec_id);
    put(out, "codec_name", descriptor != nullptr ? descriptor->name : "unknown");
    const char* type = av_get_media_type_string(par.codec_type);
    put(out, "codec_type", type != nullptr ? type : "unknown");
    if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
        put(out, "width", par.width);
        put(out, "height", par.height);
    } else if (par.codec_type == AVMEDIA_TYPE_SUBTITLE) {
        put_dimension(out, "width", par.width);
        put_dimension(out, "height", par.height);
    }
    const std::string rate =
        std::to_string(stream.avg_frame_rate.num) + "/" + std::to_string(stream.avg_frame_rate.den);
    put(out, "avg_frame_rate", rate);
    put_time(out, "duration", stream.duration, stream.time_base);
    if (par.codec_type == AVMEDIA_TYPE_VIDEO) put_rotation(out, stream);
    out.append("[/STREAM]\n");
}

// Opens the file as ffprobe does and reads its streams; the facts go to `out`.  0 or
// libavformat's error.
int read_facts(const char* path, ProbeInterrupted interrupted, void* context, std::string& out) {
    probe_module::Input format;
    if (const int opened = probe_module::open_input(path, interrupted, context, format); opened < 0) return opened;
    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) return found;
    for (unsigned i = 0; i < format->nb_streams; ++i) put_stream(out, *format->streams[i]);
    out.append("[FORMAT]\n");
    put_time(out, "duration", format->duration, AV_TIME_BASE_Q);
    out.append("[/FORMAT]\n");
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mirrowdale_probe_source(const char* path,
                                                                              ProbeInterrupted interrupted,
                                                                              ProbeWrite write, void* context,
                                                                              char* error, std::size_t error_size) {
    probe_module::quiet_libav();
    try {
        std::string out;
        if (const int status = read_facts(path, interrupted, context, out); status < 0) {
            put_libav_reason(error, error_size, status);
            return status;
        }
        write(context, out.data(), out.size());
        return 0;
    } catch (const std::exception& e) {
        put_reason(error, error_size, e.what());
    } catch (...) {
        put_reason(error, error_size, "unknown failure");
    }
    return AVERROR_UNKNOWN;
}

// The loader finds the entry by name only: its type is checked here.
static_assert(std::is_same_v<decltype(&mirrowdale_probe_source), mirrowdale::services::transcode::ProbeSourceEntry>);
