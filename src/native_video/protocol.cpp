/*
 * Turns typed calls into one-line JSON commands written to a file descriptor, and cuts the byte
 * stream coming back into bounded lines. The command factories format each value as JSON text at
 * once, so json() only joins the pieces in order. write_helper_command sends that object and then
 * its line feed through write_all, which finishes partial writes. On the way back,
 * read_bounded_line keeps unread bytes in the BufferedReader between calls. Read and write
 * failures come back as error strings in std::expected.
 */
#include "native_video/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mirrowdale::native_video {

namespace {

std::string b(bool v) { return v ? "true" : "false"; }
std::string u(std::uint64_t v) { return fmt::format("{}", v); }
std::string i(std::int64_t v) { return fmt::format("{}", v); }

// The values must already be JSON text, since json() copies them without quoting or escaping. A
// raw string passed here would give a broken object, so text goes through json_string first.
HelperCommand make(std::string type, std::vector<std::pair<std::string, std::string>> fields) {
    return HelperCommand{std::move(type), std::move(fields)};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // Zero progress is an error, because the loop would otherwise spin on the same bytes.
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        // write may take only part of the bytes: if 4 of 10 are accepted, the next round sends the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

HelperCommand HelperCommand::hello() { return make("hello", {{"protocol_version", u(kNativeVideoProtocolVersion)}}); }
HelperCommand HelperCommand::open_media(std::uint64_t generation, std::int64_t item_id, std::string_view path,
                                        double resume_position, bool autoplay) {
    return make("open_media", {{"generation", u(generation)},
                               {"item_id", i(item_id)},
                               {"path", json_string(path)},
                               {"resume_position", json_double(resume_position)},
                               {"autoplay", b(autoplay)}});
}
HelperCommand HelperCommand::close_media(std::uint64_t generation) {
    return make("close_media", {{"generation", u(generation)}});
}
HelperCommand HelperCommand::set_viewport(std::uint32_t width, std::uint32_t height, double scale_factor) {
    return make("set_viewport",
                {{"width", u(width)}, {"height", u(height)}, {"scale_factor", json_double(scale_factor)}});
}
HelperCommand HelperCommand::set_visible(bool visible) { return make("set_visible", {{"visible", b(visible)}}); }
HelperCommand HelperCommand::set_paused(bool paused) { return make("set_paused", {{"paused", b(paused)}}); }
HelperCommand HelperCommand::seek(double position) { return make("seek", {{"position", json_double(position)}}); }
HelperCommand HelperCommand::set_volume(double volume) { return make("set_volume", {{"volume", json_double(volume)}}); }
HelperCommand HelperCommand::set_muted(bool muted) { return make("set_muted", {{"muted", b(muted)}}); }
HelperCommand HelperCommand::set_speed(double speed) { return make("set_speed", {{"speed", json_double(speed)}}); }
HelperCommand HelperCommand::select_audio_track(std::string_view track_id) {
    return make("select_audio_track", {{"track_id", json_string(track_id)}});
}
HelperCommand HelperCommand::select_subtitle_track(const std::optional<std::string>& track_id) {
    return make("select_subtitle_track", {{"track_id", json_optional_string(track_id)}});
}
HelperCommand HelperCommand::set_subtitle_delay(double seconds) {
    return make("set_subtitle_delay", {{"seconds", json_double(seconds)}});
}
HelperCommand HelperCommand::register_subtitle_track(std::uint64_t generation, std::string_view id,
                                                     std::string_view path, std::string_view label,
                                                     const std::optional<std::string>& language, bool select) {
    return make("register_subtitle_track", {{"generation", u(generation)},
                                            {"id", json_string(id)},
                                            {"path", json_string(path)},
                                            {"label", json_string(label)},
                                            {"language", json_optional_string(language)},
                                            {"select", b(select)}});
}
HelperCommand HelperCommand::set_interpolation(std::string_view engine, const std::optional<std::string>& preset,
                                               std::uint32_t target_fps) {
    return make(
        "set_interpolation",
        {{"engine", json_string(engine)}, {"preset", json_optional_string(preset)}, {"target_fps", u(target_fps)}});
}
HelperCommand HelperCommand::pointer_move(double x, double y) {
    return make("pointer_move", {{"x", json_double(x)}, {"y", json_double(y)}});
}
HelperCommand HelperCommand::pointer_down(double x, double y, std::uint8_t button) {
    return make("pointer_down", {{"x", json_double(x)}, {"y", json_double(y)}, {"button", u(button)}});
}
HelperCommand HelperCommand::pointer_up(double x, double y, std::uint8_t button) {
    return make("pointer_up", {{"x", json_double(x)}, {"y", json_double(y)}, {"button", u(button)}});
}
HelperCommand HelperCommand::scroll(double delta_x, double delta_y) {
    return make("scroll", {{"delta_x", json_double(delta_x)}, {"delta_y", json_double(delta_y)}});
}
HelperCommand HelperCommand::key(std::string_view key, bool pressed) {
    return make("key", {{"key", json_string(key)}, {"pressed", b(pressed)}});
}
HelperCommand HelperCommand::set_hud_visible(bool visible) {
    return make("set_hud_visible", {{"visible", b(visible)}});
}
HelperCommand HelperCommand::set_fullscreen(bool fullscreen) {
    return make("set_fullscreen", {{"fullscreen", b(fullscreen)}});
}

// The type comes first, then the fields in their stored order. set_paused(true) gives
// {"type":"set_paused","paused":true}.
std::string HelperCommand::json() const {
    std::string out = "{\"type\":";
    out += json_string(type);
    for (const auto& [key, value] : fields) {
        out += ',';
        out += json_string(key);
        out += ':';
        out += value;
    }
    out += "}";
    return out;
}

// Object and line feed go out separately, so a failure in the second leaves an unfinished line on
// the descriptor. Threads sharing a descriptor must keep the whole call exclusive, or another
// command could land between the two writes.
std::expected<void, std::string> write_helper_command(int fd, const HelperCommand& command) {
    // This message covers a failed write of the object, as json() itself reports no error.
    if (auto r = write_all(fd, command.json()); !r)
        return std::unexpected(fmt::format("failed to encode helper command: {}", r.error()));
    if (auto r = write_all(fd, "\n"); !r)
        return std::unexpected(fmt::format("failed to write helper command: {}", r.error()));
    return {};
}

std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedReader& reader,
                                                                         std::string_view label) {
    std::string line;
    for (;;) {
        // A read happens only once the buffer is used up, so bytes after a line feed wait there
        // for the next call.
        if (reader.begin_ == reader.end_) {
            ssize_t n = ::read(reader.fd_, reader.buffer_.data(), reader.buffer_.size());
            if (n < 0) return std::unexpected(fmt::format("failed to read {}: {}", label, std::strerror(errno)));
            if (n == 0) {
                // End of stream with nothing gathered gives no line, while a last line lacking its
                // line feed is still returned. A blank line differs from both: it comes back as an
                // empty string.
                if (line.empty()) return std::optional<std::string>{};
                return std::optional<std::string>(std::move(line));
            }
            reader.begin_ = 0;
            reader.end_ = static_cast<std::size_t>(n);
        }
        const char* start = reader.buffer_.data() + reader.begin_;
        const std::size_t available = reader.end_ - reader.begin_;
        const void* feed = std::memchr(start, '\n', available);
        if (feed != nullptr) {
            auto n = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            // The limit counts the text without its line feed. With the default buffer, eight full
            // reads give exactly 65,536 bytes; a line feed first in the ninth read makes n 0 and
            // the line passes, while one more byte before it fails.
            if (line.size() + n > kMaxHelperLineBytes)
                return std::unexpected(fmt::format("{} exceeds the {}-byte limit", label, kMaxHelperLineBytes));
            line.append(start, n);
            reader.begin_ += n + 1;
            return std::optional<std::string>(std::move(line));
        }
        // Checked before the append, so a stream with no line feed can't grow line past the limit.
        // The gathered part is lost on this error, so a further call would not begin at a line
        // start.
        if (line.size() + available > kMaxHelperLineBytes)
            return std::unexpected(fmt::format("{} exceeds the {}-byte limit", label, kMaxHelperLineBytes));
        line.append(start, available);
        reader.begin_ = reader.end_;
    }
}

std::expected<NativeVideoEvent, std::string> parse_helper_event_line(std::string_view line) {
    return deserialize_native_video_event(line);
}

// Accepts 1000 to 1999 whatever the local version is: 1999 passes, 999 and 2000 are refused. The
// range is written out here, so changing kNativeVideoProtocolVersion does not move it.
std::expected<void, std::string> check_protocol_version(std::uint32_t peer) {
    if (peer >= 1000 && peer <= 1999) return {};
    return std::unexpected(
        fmt::format("incompatible native-video protocol: local {}, peer {}", kNativeVideoProtocolVersion, peer));
}

}  // namespace mirrowdale::native_video
