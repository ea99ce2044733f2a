// The module's loudness scan: the loudest 16-bit sample of the start of a file's audio, measured on
// the samples that ffmpeg's volume scan (volumedetect over "-t" seconds, written as s16le) would
// write, without starting ffmpeg.  It decodes with the same libraries, so each step below is the
// one ffmpeg takes: the stream it maps, the decoder as it opens it, the times it gives the frames,
// its trim of the span, and the conversion to 16 bits in front of volumedetect.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "services/transcode/probe_module/common.hpp"
#include "services/transcode/probe_module/entry.hpp"

namespace {

using mirrowdale::services::transcode::ProbeInterrupted;
using mirrowdale::services::transcode::SamplePeakScan;
namespace probe_module = mirrowdale::services::transcode::probe_module;

struct FreeDecoder {
    void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeConverter {
    void operator()(SwrContext* converter) const { swr_free(&converter); }
};

// The audio stream ffmpeg maps to an audio output when none is named (not libavformat's "best"
// stream): the most channels, after a stream that had packets while the streams were read and
// one marked default; the first of equals.  One that scores nothing is never taken.  -1: none.
int mapped_audio_stream(const AVFormatContext& format) {
    int chosen = -1;
    long long best = 0;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const long long score = stream.codecpar->ch_layout.nb_channels +
                                100000000LL * ((stream.event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0) +
                                5000000LL * ((stream.disposition & AV_DISPOSITION_DEFAULT) != 0);
        if (score > best) {
            best = score;
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

// Which of a decoded frame's samples lie within the span, as ffmpeg's "-t" decides what it
// writes.  It times the frames it feeds its filters in samples, smoothed across packets by
// av_rescale_delta and started afresh after a gap between packets, from the packet's time where
// the decoder gave none.  Its trim filter then cuts `span_us` from the first frame's time, and its
// encoder takes no frame once the last one it took ended `span_us` or more into the file's
// timeline (which begins at the file's start): of audio that begins after the video, less than the
// span is written.
class SpanCut {
public:
    SpanCut(std::int64_t span_us, AVRational stream_base) : span_us_(span_us), base_(stream_base) {}

    // How many of the frame's first samples are inside; none once the span has ended.  `packet`
    // is the one just sent when the frame is the first received after it, else null.  Their times
    // are on the file's timeline.
    std::optional<int> inside(const AVFrame& frame, const AVPacket* packet, int rate) {
        std::int64_t pts = frame.pts != AV_NOPTS_VALUE ? frame.pts : packet != nullptr ? packet->pts : AV_NOPTS_VALUE;
        if (packet != nullptr && packet->duration != 0 && previous_packet_pts_ != AV_NOPTS_VALUE &&
            packet->pts != AV_NOPTS_VALUE && packet->pts - previous_packet_pts_ > packet->duration)
            smoothed_end_ = AV_NOPTS_VALUE;
        if (packet != nullptr) previous_packet_pts_ = packet->pts;
        const AVRational samples{1, rate};
        pts = pts != AV_NOPTS_VALUE ? av_rescale_delta(base_, pts, samples, frame.nb_samples, &smoothed_end_, samples)
                                    : next_;
        next_ = pts + frame.nb_samples;
        if (first_ == AV_NOPTS_VALUE) {
            first_ = pts;
            span_ = av_rescale_q(span_us_, AV_TIME_BASE_Q, samples);
        }
        if (pts - first_ >= span_) return std::nullopt;
        if (av_compare_ts(taken_end_, samples, span_us_, AV_TIME_BASE_Q) >= 0) return std::nullopt;
        const auto taken = std::min<std::int64_t>(frame.nb_samples, first_ + span_ - pts);
        taken_end_ = pts + taken;
        return static_cast<int>(taken);
    }

private:
    std::int64_t span_us_;
    AVRational base_;
    std::int64_t smoothed_end_ = AV_NOPTS_VALUE;  // where the last frame ended, for av_rescale_delta
    std::int64_t previous_packet_pts_ = AV_NOPTS_VALUE;
    std::int64_t next_ = 0;
    std::int64_t first_ = AV_NOPTS_VALUE;
    std::int64_t span_ = 0;       // in samples at the first frame's rate
    std::int64_t taken_end_ = 0;  // where the last frame taken ended
};

// Decoded samples as interleaved 16-bit ones.  swresample converts them as the conversion that
// ffmpeg's filter graph puts in front of volumedetect does: its defaults (no dither), the same
// rate and channels, so that each sample is converted on its own (floats rounded and clipped).
class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { av_channel_layout_uninit(&layout_); }

    // The frame's samples, or null when they cannot be converted.
    const std::int16_t* convert(const AVFrame& frame) {
        if (!fits(frame) && !reopen(frame)) return nullptr;
        samples_.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(layout_.nb_channels));
        auto* out = reinterpret_cast<std::uint8_t*>(samples_.data());
        const auto** in = const_cast<const std::uint8_t**>(frame.extended_data);
        const int converted = swr_convert(converter_.get(), &out, frame.nb_samples, in, frame.nb_samples);
        return converted == frame.nb_samples ? samples_.data() : nullptr;
    }

private:
    bool fits(const AVFrame& frame) const {
        if (!converter_ || frame.format != format_ || frame.sample_rate != rate_) return false;
        AVChannelLayout layout = layout_of(frame);
        const bool same = av_channel_layout_compare(&layout, &layout_) == 0;
        av_channel_layout_uninit(&layout);
        return same;
    }

    // A frame's channels, where the decoder named none the default layout of their number (which
    // ffmpeg guesses for its filters too).
    static AVChannelLayout layout_of(const AVFrame& frame) {
        AVChannelLayout layout{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
        } else if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
            layout = {};
        }
        return layout;
    }

    // A new converter for the frame's format (a stream may change it between frames).
    bool reopen(const AVFrame& frame) {
        converter_.reset();
        av_channel_layout_uninit(&layout_);
        layout_ = layout_of(frame);
        format_ = frame.format;
        rate_ = frame.sample_rate;
        if (layout_.nb_channels <= 0) return false;
        SwrContext* made = nullptr;
        if (swr_alloc_set_opts2(&made, &layout_, AV_SAMPLE_FMT_S16, rate_, &layout_,
                                static_cast<AVSampleFormat>(format_), rate_, 0, nullptr) < 0)
            return false;
        converter_.reset(made);
        if (swr_init(converter_.get()) < 0) {
            converter_.reset();
            return false;
        }
        return true;
    }

    std::unique_ptr<SwrContext, FreeConverter> converter_;
    int format_ = -1;
    int rate_ = 0;
    AVChannelLayout layout_{};
    std::vector<std::int16_t> samples_;
};

// One scan of an opened file's mapped audio stream.
class PeakScan {
public:
    PeakScan(AVFormatContext& format, AVStream& stream, AVCodecContext& decoder, std::int64_t span_us,
             std::uint32_t settled, ProbeInterrupted interrupted, void* context)
        : format_(format),
          stream_(stream),
          decoder_(decoder),
          cut_(span_us, stream.time_base),
          settled_at_(settled),
          interrupted_(interrupted),
          context_(context) {}

    // 0 with the answer, or the failure's code and reason.
    int run(SamplePeakScan& answer, const char*& reason) {
        const std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) return AVERROR(ENOMEM);
        // ffmpeg moves the file's start to time 0 before it decodes.
        const std::int64_t shift = format_.start_time != AV_NOPTS_VALUE
                                       ? av_rescale_q(-format_.start_time, AV_TIME_BASE_Q, stream_.time_base)
                                       : 0;
        bool done = false;
        while (!done) {
            if (interrupted_(context_) != 0) return AVERROR_EXIT;
            const int read = av_read_frame(&format_, packet.get());
            if (read == AVERROR_EXIT) return read;
            if (read < 0) break;  // the end, or a read error, which ends the input for ffmpeg too
            if (packet->stream_index == stream_.index) {
                if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
                if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
                done = feed(packet.get());
            }
            av_packet_unref(packet.get());
        }
        if (!done) done = feed(nullptr);  // what the decoder still holds
        if (unconvertible_) {
            reason = "the audio cannot be converted to 16-bit samples";
            return AVERROR(EINVAL);
        }
        if (!settled_) {
            // ffmpeg fails a run in which more than two thirds of the decodes failed.
            if (3 * failed_ > 2 * (decoded_ + failed_)) {
                reason = "most of the audio does not decode";
                return AVERROR_INVALIDDATA;
            }
            // volumedetect reports nothing without samples.
            if (measured_ == 0) {
                reason = "no audio samples decoded";
                return AVERROR_INVALIDDATA;
            }
        }
        answer = {peak_, settled_ ? 1 : 0};
        return 0;
    }

private:
    // Sends one packet (null: the end of the stream) and measures the frames it gives; true once
    // the scan is done.  A packet or frame that fails to decode is counted and skipped, as ffmpeg
    // skips it.
    bool feed(const AVPacket* packet) {
        if (const int sent = avcodec_send_packet(&decoder_, packet); sent < 0 && sent != AVERROR_EOF) {
            ++failed_;
            return false;
        }
        const AVPacket* sent = packet;
        while (true) {
            const int received = avcodec_receive_frame(&decoder_, frame_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return false;
            if (received < 0) {
                ++failed_;
                return false;
            }
            const bool done = measure(*frame_, sent);
            av_frame_unref(frame_.get());
            if (done) return true;
            sent = nullptr;
        }
    }

    bool measure(const AVFrame& frame, const AVPacket* packet) {
        if (decoder_.sample_rate <= 0) {  // nothing to time the samples by; a decode failure to ffmpeg
            ++failed_;
            return false;
        }
        ++decoded_;
        const std::optional<int> inside = cut_.inside(frame, packet, decoder_.sample_rate);
        if (!inside) return true;
        const std::int16_t* samples = converter_.convert(frame);
        if (samples == nullptr) {
            unconvertible_ = true;
            return true;
        }
        const std::size_t count =
            static_cast<std::size_t>(*inside) * static_cast<std::size_t>(frame.ch_layout.nb_channels);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t sample = samples[i];
            peak_ = std::max(peak_, static_cast<std::uint32_t>(sample < 0 ? -sample : sample));
        }
        measured_ += count;
        settled_ = peak_ >= settled_at_;
        return settled_;
    }

    AVFormatContext& format_;
    AVStream& stream_;
    AVCodecContext& decoder_;
    SpanCut cut_;
    Converter converter_;
    std::unique_ptr<AVFrame, FreeFrame> frame_;
    std::uint32_t settled_at_;
    ProbeInterrupted interrupted_;
    void* context_;
    std::uint32_t peak_ = 0;
    bool settled_ = false;
    bool unconvertible_ = false;
    std::uint64_t measured_ = 0;  // samples, of every channel
    std::uint64_t decoded_ = 0;   // frames
    std::uint64_t failed_ = 0;    // packets and frames that did not decode
};

// The decoder for the stream, opened as ffmpeg opens it.
int open_decoder(const AVStream& stream, std::unique_ptr<AVCodecContext, FreeDecoder>& decoder, const char*& reason) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        reason = "no decoder for the audio stream";
        return AVERROR_DECODER_NOT_FOUND;
    }
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return AVERROR(ENOMEM);
    if (const int copied = avcodec_parameters_to_context(decoder.get(), stream.codecpar); copied < 0) return copied;
    decoder->pkt_timebase = stream.time_base;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "threads", "auto", 0);
    const int opened = avcodec_open2(decoder.get(), codec, &options);
    av_dict_free(&options);
    return opened;
}

int scan(const char* path, std::int64_t span_us, std::uint32_t settled, ProbeInterrupted interrupted, void* context,
         SamplePeakScan& answer, const char*& reason) {
    if (span_us <= 0) {
        reason = "the span to scan is not positive";
        return AVERROR(EINVAL);
    }
    probe_module::Input format;
    if (const int opened = probe_module::open_input(path, interrupted, context, format); opened < 0) return opened;
    // Only audio streams are chosen among: the others are not read, which spares decoding video
    // frames for their stream info (most of the time a probe takes).  The file's start is then
    // that of what was read, which differs from ffmpeg's only where the container's header gives
    // no stream start times (Matroska, for one) and a video stream starts before the audio.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) format->streams[i]->discard = AVDISCARD_ALL;
    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) return found;
    const int mapped = mapped_audio_stream(*format);
    if (mapped < 0) {
        reason = "no audio stream";
        return AVERROR_STREAM_NOT_FOUND;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != mapped) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream& stream = *format->streams[mapped];
    std::unique_ptr<AVCodecContext, FreeDecoder> decoder;
    if (const int opened = open_decoder(stream, decoder, reason); opened < 0) return opened;
    return PeakScan(*format, stream, *decoder, span_us, settled, interrupted, context).run(answer, reason);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mirrowdale_scan_sample_peak(
    const char* path, std::int64_t span_us, std::uint32_t settled_magnitude, ProbeInterrupted interrupted,
    void* context, SamplePeakScan* answer, char* error, std::size_t error_size) {
    probe_module::quiet_libav();
    try {
        const char* reason = nullptr;
        SamplePeakScan found{};
        const int status = scan(path, span_us, settled_magnitude, interrupted, context, found, reason);
        if (status < 0) {
            if (reason != nullptr) {
                probe_module::put_reason(error, error_size, reason);
            } else {
                probe_module::put_libav_reason(error, error_size, status);
            }
            return status;
        }
        *answer = found;
        return 0;
    } catch (const std::exception& e) {
        probe_module::put_reason(error, error_size, e.what());
    } catch (...) {
        probe_module::put_reason(error, error_size, "unknown failure");
    }
    return AVERROR_UNKNOWN;
}

// The loader finds the entry by name only: its type is checked here.
static_assert(
    std::is_same_v<decltype(&mirrowdale_scan_sample_peak), mirrowdale::services::transcode::ScanSamplePeakEntry>);
