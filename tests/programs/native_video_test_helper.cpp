// A stand-in for the native video helper, which this machine does not have. It speaks the
// helper's side of the control protocol on standard input and output and of the surface channel
// on descriptor 3: it answers the hello, opens media on "open_media" (decoding a real clip with
// libavcodec when MIRROWDALE_TEST_HELPER_CLIP names one, else painting a test pattern), shares
// its frame buffers as memfd surfaces (YU12 or AB24), sends each frame with "frame_ready" and
// takes buffers back only through "frame_release". What it saw goes to the report file as JSON:
// rewritten at once whenever a command arrives, every 16 frames, and a last time (with "ended")
// when its input ends or SIGTERM comes, the signal the program's exit sends it as its parent-death
// signal.
//
// MIRROWDALE_TEST_HELPER_SCRIPT picks a failure mode: "silent" (never answers the hello),
// "eof_before_ready", "not_ready", "version:<n>", "ignore_eof" (keeps running after its input
// ends), "exit:<n>" (exit code on end of input), "crash_after:<frames>", "close_socket",
// "long_line", "bad_line".
// MIRROWDALE_TEST_HELPER_FORMAT: "yu12" (default) or "ab24"; _FRAMES (default 30), _FPS (60),
// _BUFFERS (3), _WIDTH/_HEIGHT (320x240 for the pattern), _EVENTS (extra event lines, one per
// line, written after the first frame), _PLAYBACK (a JSON object of playback_state fields to
// start from). The playback state follows the program's commands; paused, no frames are sent.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using Clock = std::chrono::steady_clock;

// Set by SIGTERM; the loop then ends as at the end of its input.
volatile std::sig_atomic_t stop_requested = 0;
// Setting a sig_atomic_t flag is work a signal handler may do; saving the report is left to the
// main loop.
void request_stop(int) { stop_requested = 1; }

// A variable that is set but empty gives the empty string, not the fallback.
std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}
// Unset and empty both give the fallback, but text that does not start with a number gives 0, as
// strtol does.
long env_num(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Writes one protocol line to standard output. A pipe may take part of it at a time, so the loop
// goes on from where the last write stopped. On an error the rest is dropped silently: a reader
// that has gone away does not end the helper.
void write_line(const std::string& line) {
    std::string out = line + "\n";
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// One decoded picture in I420 or RGBA.
struct Picture {
    int width = 0, height = 0;
    // Rows are packed without padding. I420 holds the Y plane, then U, then V, with chroma sizes
    // rounded up. The main loop copies these bytes straight into a surface, so the layout must
    // agree with the strides and offsets open_media announces.
    std::vector<std::uint8_t> bytes;
};

// Decodes up to max_frames pictures of the best video stream and converts them to the wanted
// format. A clip that cannot be opened or has no video stream gives an empty list, on which
// open_media falls back to the test pattern.
std::vector<Picture> decode_clip(const std::string& path, bool rgba, int max_frames) {
    std::vector<Picture> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return out;
    avformat_find_stream_info(format, nullptr);
    int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        avformat_close_input(&format);
        return out;
    }
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, format->streams[stream]->codecpar);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    // Fetches what the decoder has ready. One packet may yield no picture or several, so this
    // loops until the decoder has nothing more to give or the list is full.
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0 && static_cast<int>(out.size()) < max_frames) {
            Picture pic;
            pic.width = frame->width;
            pic.height = frame->height;
            const AVPixelFormat target = rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_YUV420P;
            // Reuses the converter while size and format stay the same and replaces it when a
            // frame differs, so a clip that changes midway still converts.
            sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
            // Rounded up so that odd sizes keep their last column and row: a 5x3 picture has 3x2
            // chroma planes.
            const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
            if (rgba) {
                pic.bytes.resize(static_cast<std::size_t>(frame->width) * frame->height * 4);
                std::uint8_t* planes[4] = {pic.bytes.data(), nullptr, nullptr, nullptr};
                int strides[4] = {frame->width * 4, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            } else {
                const std::size_t ysize = static_cast<std::size_t>(frame->width) * frame->height;
                const std::size_t csize = static_cast<std::size_t>(cw) * ch;
                pic.bytes.resize(ysize + 2 * csize);
                std::uint8_t* planes[4] = {pic.bytes.data(), pic.bytes.data() + ysize, pic.bytes.data() + ysize + csize,
                                           nullptr};
                int strides[4] = {frame->width, cw, cw, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            }
            out.push_back(std::move(pic));
        }
    };
    // The count is tested first, so no further packet is read once the list is full.
    while (static_cast<int>(out.size()) < max_frames && av_read_frame(format, packet) == 0) {
        if (packet->stream_index == stream && avcodec_send_packet(ctx, packet) == 0) take();
        av_packet_unref(packet);
    }
    // A null packet tells the decoder that the input is over; it then hands out the pictures it
    // was still holding back, which the next call collects.
    avcodec_send_packet(ctx, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return out;
}

// Moving colour bars, so that successive frames differ.
Picture pattern(int width, int height, bool rgba, int index) {
    // The same arguments give the same picture; a higher index shifts the bars 4 pixels to the
    // left.
    Picture pic{width, height, {}};
    static const std::uint8_t bars[6][3] = {{220, 40, 40},  {40, 200, 60},  {40, 80, 220},
                                            {230, 210, 40}, {200, 60, 200}, {40, 200, 210}};
    // Width 320, index 0: x = 53 gives 318 / 320 = 0, the first bar, and x = 54 gives 324 / 320 =
    // 1, the second. At index 1 the second begins at x = 50. The remainder wraps the shifted
    // columns round to the first bar again.
    auto colour = [&](int x) { return bars[((x + index * 4) * 6 / std::max(width, 1)) % 6]; };
    if (rgba) {
        pic.bytes.resize(static_cast<std::size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = &pic.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
                const auto* c = colour(x);
                p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
            }
        return pic;
    }
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::size_t ysize = static_cast<std::size_t>(width) * height, csize = static_cast<std::size_t>(cw) * ch;
    pic.bytes.resize(ysize + 2 * csize);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* c = colour(x);
            // Video-range luma, which starts at 16. For the first bar (220, 40, 40) the weighted
            // sum is 20622, divided by 256 about 80.6, so the byte is 96.
            pic.bytes[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(16 + (65.7 * c[0] + 129.1 * c[1] + 25.1 * c[2]) / 256);
        }
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // A chroma sample covers two columns and takes the colour of the left one. Rows need
            // no such mapping, since the bars do not depend on y. The first bar gives U 101 and V
            // 207.
            const auto* c = colour(x * 2);
            pic.bytes[ysize + static_cast<std::size_t>(y) * cw + x] =
                static_cast<std::uint8_t>(128 + (-37.9 * c[0] - 74.5 * c[1] + 112.4 * c[2]) / 256);
            pic.bytes[ysize + csize + static_cast<std::size_t>(y) * cw + x] =
                static_cast<std::uint8_t>(128 + (112.4 * c[0] - 94.1 * c[1] - 18.3 * c[2]) / 256);
        }
    return pic;
}

// One shared surface. It is busy from the moment a frame is put in it until a release with the
// same sequence comes back, and the main loop does not write to it meanwhile. Copies share the
// descriptor and mapping and nothing frees them automatically, so open_media closes and unmaps the
// old set by hand.
struct Buffer {
    std::uint32_t id = 0;
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::size_t size = 0;
    bool busy = false;
    std::uint64_t sequence = 0;
    Clock::time_point sent;
};

// Sends one message on the surface channel, with descriptors attached when there are some. The
// kernel gives the receiver descriptors of its own for the same memory, so closing ours later
// leaves theirs valid. False means the message did not go out whole.
bool send_packet(int sock, const std::string& payload, const std::vector<int>& fds) {
    // The iovec field is not const, but sendmsg only reads from it.
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for at least one descriptor, so the vector is not empty even when none are sent.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)), 0);
    if (!fds.empty()) {
        msg.msg_control = control.data();
        // The buffer length counts the padding after the data (CMSG_SPACE); the length in the
        // header below does not (CMSG_LEN).
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // With MSG_NOSIGNAL a closed peer shows up as a failed call instead of a SIGPIPE.
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size());
}

// Takes the nearest element of the sorted list; v is a copy because sorting would disturb the
// caller's order. Four values with p = 0.5 give 0.5 * 3 + 0.5 = 2, the third smallest. An empty
// list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

// Runs in stages: record the launch, wait for the hello, answer it as the script says, then loop
// over releases, commands and due frames until a signal or the end of input, and write the last
// report. The lambdas share the local state, so their effects show up in the next pass of the
// loop.
int main() {
    // A write to a closed pipe then fails with an error, which write_line handles, instead of
    // killing the process before its report is written.
    std::signal(SIGPIPE, SIG_IGN);
    // Without SA_RESTART, so that a wait in poll ends at once.
    struct sigaction on_term {};
    on_term.sa_handler = request_stop;
    sigemptyset(&on_term.sa_mask);
    ::sigaction(SIGTERM, &on_term, nullptr);
    const std::string script = env("MIRROWDALE_TEST_HELPER_SCRIPT");
    const std::string report_path = env("MIRROWDALE_TEST_HELPER_REPORT");
    nlohmann::json report = nlohmann::json::object();
    // What the launch gave us: descriptor 3 kept across exec, no other descriptor beyond the
    // standard ones, the variables, the limits.
    nlohmann::json open_fds = nlohmann::json::array();
    // F_GETFD fails on a number that is not open, so it serves as a probe. The scan comes before
    // the first save, ahead of the helper opening files itself.
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) open_fds.push_back(fd);
    report["open_fds"] = open_fds;
    const int fd3_flags = ::fcntl(3, F_GETFD);
    report["fd3_open"] = fd3_flags >= 0;
    report["fd3_cloexec"] = fd3_flags >= 0 && (fd3_flags & FD_CLOEXEC) != 0;
    int type = 0;
    socklen_t len = sizeof(type);
    report["fd3_seqpacket"] = ::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
    report["surface_fd_env"] = env("MIRROWDALE_SURFACE_FD");
    report["dmabuf_env"] = env("MIRROWDALE_NATIVE_DMABUF");
    // Writes beside the report and renames over it, so a test that reads at the same moment finds
    // the old report or the new one, not half of one. Without a report path it does nothing.
    auto save = [&] {
        if (report_path.empty()) return;
        std::ofstream(report_path + ".tmp") << report.dump() << "\n";
        std::rename((report_path + ".tmp").c_str(), report_path.c_str());
    };
    // Saved before anything is read, so the launch details are there even if no hello comes.
    save();

    // Bytes read beyond the current line wait here for the next call.
    std::string pending;
    // Returns one line without its newline, an empty string when none is complete yet, or nullopt
    // at the end of input. A caller must tell the last two apart: the main loop skips an empty
    // string and closes its input on nullopt.
    auto read_command = [&](int timeout_ms) -> std::optional<std::string> {
        for (;;) {
            // Looks in the buffer before polling, so several commands that came in one read are
            // handed out one per call without waiting.
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            // Releases wake the helper as well, so their arrival time is measured when they come.
            pollfd p[2] = {{0, POLLIN, 0}, {3, POLLIN, 0}};
            int r = ::poll(p, 2, timeout_ms);
            // A timeout, a signal or an event on descriptor 3 alone returns to the caller, which
            // can then collect releases or see the stop flag.
            if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP))) return std::string();
            char buf[4096];
            ssize_t n = ::read(0, buf, sizeof(buf));
            // A command cut off by the end of input, without its newline, is not handed out.
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };

    auto hello = read_command(-1);
    if (!hello) return 0;
    report["hello"] = *hello;
    save();
    if (script == "silent") {
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    if (script == "eof_before_ready") {
        ::close(1);
        // Stays alive a moment after closing its output, so the program sees the end of the stream
        // while the process still exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    }
    if (script == "not_ready") {
        // A valid event, but the wrong one to follow a hello.
        write_line(R"({"type":"first_frame_ready","generation":1})");
    } else if (script.rfind("version:", 0) == 0) {
        // The text after "version:" goes into the JSON unquoted, so "version:2" sends the number
        // 2.
        write_line(R"({"type":"ready","protocol_version":)" + script.substr(8) + "}");
    } else {
        write_line(R"({"type":"ready","protocol_version":1000})");
    }

    const bool rgba = env("MIRROWDALE_TEST_HELPER_FORMAT", "yu12") == "ab24";
    const int frame_count = static_cast<int>(env_num("MIRROWDALE_TEST_HELPER_FRAMES", 30));
    const int fps = static_cast<int>(env_num("MIRROWDALE_TEST_HELPER_FPS", 60));
    const int buffer_count = static_cast<int>(env_num("MIRROWDALE_TEST_HELPER_BUFFERS", 3));
    // -1 means no crash; the offset 12 skips "crash_after:".
    const int crash_after = script.rfind("crash_after:", 0) == 0 ? std::atoi(script.c_str() + 12) : -1;
    const int exit_code = script.rfind("exit:", 0) == 0 ? std::atoi(script.c_str() + 5) : 0;

    std::vector<Picture> pictures;
    std::vector<Buffer> buffers;
    // Empty while no media is open. Streaming waits for it, and playback_line reads it without a
    // test, so callers must make sure it is set.
    std::optional<std::uint64_t> generation;
    std::uint64_t sequence = 0, releases = 0, duplicate_releases = 0, unknown_releases = 0;
    std::uint64_t frames_sent = 0, dropped = 0, late = 0;
    std::vector<double> latencies_ms;
    std::vector<std::string> commands;
    Clock::time_point start, next_tick;
    bool input_open = true;
    bool extra_events_sent = false;
    // The playback state the program's commands set; every playback_state line reports it, and a
    // command that changes it is answered with one at once. Paused, no frames are sent.
    nlohmann::json playback = {{"paused", false},
                               {"muted", false},
                               {"volume", 1.0},
                               {"speed", 1.0},
                               {"subtitle_delay", 0.0},
                               {"selected_audio_track", nullptr},
                               {"selected_subtitle_track", nullptr},
                               {"interpolation_engine", "off"}};
    // Text that does not parse comes back as a discarded value rather than an exception. That is
    // not an object, so the defaults stay.
    if (auto start_state = nlohmann::json::parse(env("MIRROWDALE_TEST_HELPER_PLAYBACK", "{}"), nullptr, false);
        start_state.is_object())
        playback.update(start_state);
    // The position is the time of the last frame sent: 0 before the first and, at 60 frames a
    // second, 0.5 after frame 31. The playback fields are merged last, so a start state that names
    // "position" or "duration" replaces the computed one.
    auto playback_line = [&] {
        nlohmann::json line = {{"type", "playback_state"},
                               {"generation", *generation},
                               {"position", sequence == 0 ? 0.0 : (sequence - 1) / double(fps)},
                               {"duration", frame_count / double(fps)}};
        line.update(playback);
        write_line(line.dump());
    };
    // Applies a command to the playback state. A change made while no media is open is kept but
    // not reported, since a playback_state line needs a generation.
    auto follow = [&](const nlohmann::json& cmd) {
        const std::string type = cmd.value("type", "");
        const std::pair<const char*, const char*> fields[] = {{"set_paused", "paused"},
                                                              {"set_muted", "muted"},
                                                              {"set_volume", "volume"},
                                                              {"set_speed", "speed"},
                                                              {"set_subtitle_delay", "seconds"}};
        bool changed = false;
        for (const auto& [name, field] : fields)
            if (type == name && cmd.contains(field)) {
                // This command names its value "seconds", while the state calls it
                // "subtitle_delay"; the other commands in the table use one name for both.
                playback[type == "set_subtitle_delay" ? "subtitle_delay" : field] = cmd[field];
                changed = true;
            }
        if (type == "select_audio_track")
            playback["selected_audio_track"] = cmd.value("track_id", nlohmann::json()), changed = true;
        if (type == "select_subtitle_track")
            playback["selected_subtitle_track"] = cmd.value("track_id", nlohmann::json()), changed = true;
        if (type == "set_interpolation") playback["interpolation_engine"] = cmd.value("engine", "off"), changed = true;
        // A subtitle file handed over becomes the chosen track.
        if (type == "register_subtitle_track")
            playback["selected_subtitle_track"] = cmd.value("id", ""), changed = true;
        // The schedule restarts at the moment of resuming. Otherwise the ticks missed during the
        // pause would be sent in a burst and counted as late.
        if (type == "set_paused" && !playback["paused"].get<bool>()) next_tick = Clock::now();
        if (changed && generation) playback_line();
    };

    // Starts a new generation: gets the pictures, replaces the surfaces and announces them before
    // a frame can refer to them. The ticks begin at the end, so decoding time does not count as
    // lateness.
    auto open_media = [&](const nlohmann::json& cmd) {
        generation = cmd.value("generation", std::uint64_t{0});
        const std::string clip = env("MIRROWDALE_TEST_HELPER_CLIP");
        // A few seconds of the clip are decoded once and then played in a loop.
        pictures = clip.empty() ? std::vector<Picture>{} : decode_clip(clip, rgba, std::min(frame_count, 90));
        report["decoded_frames"] = pictures.size();
        if (pictures.empty()) {
            const int w = static_cast<int>(env_num("MIRROWDALE_TEST_HELPER_WIDTH", 320));
            const int h = static_cast<int>(env_num("MIRROWDALE_TEST_HELPER_HEIGHT", 240));
            // Eight pictures at most; the main loop repeats them for longer runs.
            for (int i = 0; i < std::min(frame_count, 8); ++i) pictures.push_back(pattern(w, h, rgba, i));
        }
        // Surfaces get the size of the first picture; the copy in the main loop is cut to fit if a
        // later one is larger.
        const int w = pictures[0].width, h = pictures[0].height;
        write_line(nlohmann::json{
            {"type", "media_opened"}, {"generation", *generation}, {"duration", frame_count / static_cast<double>(fps)}}
                       .dump());
        // The old surfaces are dropped here, at the next open, and not on close_media.
        for (auto& b : buffers) ::close(b.fd), ::munmap(b.map, b.size);
        buffers.clear();
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::size_t size = rgba ? static_cast<std::size_t>(w) * h * 4
                                      : static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch;
        for (int i = 0; i < buffer_count; ++i) {
            Buffer b;
            // Ids start at 1, so a release without a buffer_id, read as 0, matches no buffer.
            b.id = static_cast<std::uint32_t>(i + 1);
            b.fd = ::memfd_create("native-video-surface", MFD_CLOEXEC);
            if (::ftruncate(b.fd, static_cast<off_t>(size)) != 0) return;
            b.size = size;
            // The mapping must be shared: with a private one the pictures would stay in this
            // process and the receiver would not see them.
            b.map = static_cast<std::uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0));
            // For 320x240 in YU12 the planes start at 0, 76800 and 96000, with strides 320, 160
            // and 160.
            nlohmann::json planes = rgba ? nlohmann::json::array({{{"stride", w * 4}, {"offset", 0}}})
                                         : nlohmann::json::array({{{"stride", w}, {"offset", 0}},
                                                                  {{"stride", cw}, {"offset", w * h}},
                                                                  {{"stride", cw}, {"offset", w * h + cw * ch}}});
            nlohmann::json descriptor = {{"generation", *generation},
                                         {"buffer_id", b.id},
                                         {"width", w},
                                         {"height", h},
                                         {"fourcc", rgba ? 0x34324241u : 0x32315559u},
                                         {"modifier", 0},
                                         {"handle_kind", "shared_memory"},
                                         {"planes", planes}};
            // The descriptor travels once, with this message; later frames name the surface by its
            // buffer_id.
            send_packet(3, nlohmann::json{{"type", "surface_created"}, {"descriptor", descriptor}}.dump(), {b.fd});
            buffers.push_back(b);
        }
        start = Clock::now();
        next_tick = start;
        // Sequence numbers and frame times begin again with the new media.
        sequence = 0;
    };

    // Collects the releases that have arrived and does not block, since the poll has no timeout.
    // The channel keeps message boundaries, so one recv gives one message.
    auto take_releases = [&] {
        for (;;) {
            pollfd p{3, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            if (p.revents & (POLLHUP | POLLERR)) return;
            char buf[65536];
            ssize_t n = ::recv(3, buf, sizeof(buf), 0);
            if (n <= 0) return;
            auto msg = nlohmann::json::parse(std::string(buf, static_cast<std::size_t>(n)), nullptr, false);
            if (!msg.is_object() || msg.value("type", "") != "frame_release") continue;
            const auto& r = msg["release"];
            const auto id = r.value("buffer_id", 0u);
            const auto seq = r.value("sequence", std::uint64_t{0});
            auto it = std::find_if(buffers.begin(), buffers.end(), [&](const Buffer& b) { return b.id == id; });
            // A release for an earlier generation counts as unknown even when its buffer id is in
            // use again, and frees nothing.
            if (it == buffers.end() || r.value("generation", std::uint64_t{0}) != generation.value_or(0)) {
                ++unknown_releases;
                continue;
            }
            // Both the buffer and the sequence must match. If buffer 1 now carries frame 4, a
            // second release of frame 1 is counted as a duplicate and the buffer stays busy.
            if (!it->busy || it->sequence != seq) {
                ++duplicate_releases;
                continue;
            }
            it->busy = false;
            ++releases;
            // Time from just before the frame message was sent until its release was read.
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->sent).count());
        }
    };

    // These three scripts act after the answer to the hello and before a command is read in the
    // main loop.
    if (script == "long_line") write_line(std::string(70000, 'x'));
    if (script == "bad_line") write_line("{\"type\":\"paused\"}");
    if (script == "close_socket") ::close(3);

    // 60 frames a second give 16666 microseconds; the lower bound of 1 avoids a division by zero.
    const auto interval = std::chrono::microseconds(1000000 / std::max(fps, 1));
    while (!stop_requested) {
        take_releases();
        // Ticks dropped for want of a buffer count towards the total, so a run whose buffers are
        // not released still comes to an end.
        const bool streaming = generation && !playback["paused"].get<bool>() &&
                               frames_sent + dropped < static_cast<std::uint64_t>(frame_count);
        int wait_ms = 50;
        if (streaming) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
            // Waits until the next tick but 50 ms at most, and not at all when it is overdue.
            // Whole milliseconds round down, so the loop may come round again just before the
            // tick.
            wait_ms = static_cast<int>(std::clamp<long long>(until, 0, 50));
        }
        if (input_open) {
            auto line = read_command(wait_ms);
            if (!line) {
                // The rest of this pass still runs; the next one leaves the loop or, under
                // "ignore_eof", carries on.
                input_open = false;
            } else if (!line->empty()) {
                commands.push_back(*line);
                // A command is in the report as soon as it has been read, whatever the frame count.
                report["commands"] = commands;
                save();
                auto cmd = nlohmann::json::parse(*line, nullptr, false);
                if (cmd.is_object() && cmd.value("type", "") == "open_media") open_media(cmd);
                // Without a generation no further frames are scheduled, while the surfaces stay
                // mapped.
                if (cmd.is_object() && cmd.value("type", "") == "close_media") generation.reset();
                // Runs after open_media, so changes are reported under the new generation. For a
                // subtitle file the playback_state line goes out before subtitle_track_added.
                if (cmd.is_object()) follow(cmd);
                // A subtitle file handed over (generated subtitles) becomes a track at once.
                if (cmd.is_object() && cmd.value("type", "") == "register_subtitle_track")
                    write_line(nlohmann::json{{"type", "subtitle_track_added"},
                                              {"generation", cmd.value("generation", std::uint64_t{0})},
                                              {"track",
                                               {{"id", cmd.value("id", "")},
                                                {"language", cmd.value("language", nlohmann::json())},
                                                {"label", cmd.value("label", "")},
                                                {"is_default", false},
                                                {"is_forced", false},
                                                {"source_type", "whisper"},
                                                {"cue_format", "vtt"},
                                                {"cue_path", cmd.value("path", "")}}}}
                                   .dump());
            }
        } else {
            if (script != "ignore_eof") break;
            // Stands in for the wait in read_command, which is no longer called once the input has
            // ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
        if (streaming && Clock::now() >= next_tick) {
            auto it = std::find_if(buffers.begin(), buffers.end(), [](const Buffer& b) { return !b.busy; });
            // A tick is late when it is more than one interval overdue: at 60 frames a second, 20
            // ms counts and 10 ms does not.
            if (Clock::now() - next_tick > interval) ++late;
            // Advancing from the planned time, not from now, keeps the average rate; after a delay
            // the overdue frames follow one another quickly.
            next_tick += interval;
            if (it == buffers.end()) {
                // The tick is used up but the sequence stays, so the next frame sent has no gap in
                // its number or time.
                ++dropped;
            } else {
                // Read before the sequence is raised, so frame 1 shows picture 0; the remainder
                // repeats the list.
                const Picture& pic = pictures[sequence % pictures.size()];
                std::memcpy(it->map, pic.bytes.data(), std::min(pic.bytes.size(), it->size));
                it->busy = true;
                // Marked before the message is sent, so a quick release finds the buffer busy with
                // this number.
                it->sequence = ++sequence;
                it->sent = Clock::now();
                // The sequence was raised just above, hence the minus one: frame 1 has time 0 and,
                // at 60 frames a second, frame 4 has 0.05.
                nlohmann::json frame = {{"generation", *generation},
                                        {"buffer_id", it->id},
                                        {"sequence", it->sequence},
                                        {"pts_seconds", (sequence - 1) / double(fps)},
                                        {"has_native_fence", false}};
                send_packet(3, nlohmann::json{{"type", "frame_ready"}, {"frame", frame}}.dump(), {});
                ++frames_sent;
                if (frames_sent == 1) {
                    write_line(nlohmann::json{{"type", "first_frame_ready"}, {"generation", *generation}}.dump());
                    if (!extra_events_sent) {
                        extra_events_sent = true;
                        std::string extra = env("MIRROWDALE_TEST_HELPER_EVENTS");
                        std::size_t pos = 0;
                        // Splits the variable at its newlines. The last piece needs no newline of
                        // its own, and a newline at the end adds no empty line.
                        while (pos < extra.size()) {
                            auto nl = extra.find('\n', pos);
                            write_line(extra.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
                            if (nl == std::string::npos) break;
                            pos = nl + 1;
                        }
                    }
                }
                playback_line();
                // Tested after a frame has gone out, so "crash_after:0" also sends one frame
                // first.
                if (crash_after >= 0 && frames_sent >= static_cast<std::uint64_t>(crash_after)) {
                    report["crashed"] = true;
                    // Saved first, because abort ends the process without reaching the final
                    // report.
                    save();
                    std::abort();
                }
            }
        }
        // The figures are renewed on every pass in memory; the file is written at multiples of 16
        // frames or while nothing is streaming, which keeps disk work out of most frame times.
        report["frames_sent"] = frames_sent;
        report["releases"] = releases;
        report["duplicate_releases"] = duplicate_releases;
        report["unknown_releases"] = unknown_releases;
        report["dropped"] = dropped;
        report["late"] = late;
        report["outstanding"] = std::count_if(buffers.begin(), buffers.end(), [](const Buffer& b) { return b.busy; });
        report["paused"] = playback["paused"];
        report["commands"] = commands;
        report["latency_p50_ms"] = percentile(latencies_ms, 0.5);
        report["latency_p99_ms"] = percentile(latencies_ms, 0.99);
        if (frames_sent % 16 == 0 || !streaming) save();
    }
    // Releases still in flight when the input ended are collected for a moment.
    for (int i = 0; i < 20; ++i) {
        // Twenty rounds of 5 ms, so about 100 ms for the program to return its last buffers.
        take_releases();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report["releases"] = releases;
    report["duplicate_releases"] = duplicate_releases;
    // Buffers still busy now were not released before the helper gave up waiting.
    report["outstanding"] = std::count_if(buffers.begin(), buffers.end(), [](const Buffer& b) { return b.busy; });
    report["latency_p50_ms"] = percentile(latencies_ms, 0.5);
    report["latency_p99_ms"] = percentile(latencies_ms, 0.99);
    report["commands"] = commands;
    // Set nowhere else, so a report without it comes from a run that crashed, was killed or
    // returned early.
    report["ended"] = true;
    report["ended_by"] = stop_requested ? "SIGTERM" : "end of input";
    save();
    // Zero unless the script is "exit:<n>"; the code is used after SIGTERM as well.
    return exit_code;
}
