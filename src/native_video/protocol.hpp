#pragma once
// The control channel to the helper: command lines on its standard input, event lines on its
// standard output, one compact JSON object per line, and the hello/ready handshake with its
// protocol version rule.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_video/events.hpp"

namespace mirrowdale::native_video {

inline constexpr std::uint32_t kNativeVideoProtocolVersion = 1000;
inline constexpr std::size_t kMaxHelperLineBytes = 65536;
inline constexpr std::size_t kHelperReadBufferBytes = 8192;

// One command for the helper: its "type" word and its fields in declared order, each value
// already in its JSON form.
struct HelperCommand {
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;

    static HelperCommand hello();
    static HelperCommand open_media(std::uint64_t generation, std::int64_t item_id, std::string_view path,
                                    double resume_position, bool autoplay);
    static HelperCommand close_media(std::uint64_t generation);
    static HelperCommand set_viewport(std::uint32_t width, std::uint32_t height, double scale_factor);
    static HelperCommand set_visible(bool visible);
    static HelperCommand set_paused(bool paused);
    static HelperCommand seek(double position);
    static HelperCommand set_volume(double volume);
    static HelperCommand set_muted(bool muted);
    static HelperCommand set_speed(double speed);
    static HelperCommand select_audio_track(std::string_view track_id);
    static HelperCommand select_subtitle_track(const std::optional<std::string>& track_id);
    static HelperCommand set_subtitle_delay(double seconds);
    static HelperCommand register_subtitle_track(std::uint64_t generation, std::string_view id, std::string_view path,
                                                 std::string_view label, const std::optional<std::string>& language,
                                                 bool select);
    static HelperCommand set_interpolation(std::string_view engine, const std::optional<std::string>& preset,
                                           std::uint32_t target_fps);
    static HelperCommand pointer_move(double x, double y);
    static HelperCommand pointer_down(double x, double y, std::uint8_t button);
    static HelperCommand pointer_up(double x, double y, std::uint8_t button);
    static HelperCommand scroll(double delta_x, double delta_y);
    static HelperCommand key(std::string_view key, bool pressed);
    static HelperCommand set_hud_visible(bool visible);
    static HelperCommand set_fullscreen(bool fullscreen);

    // {"type":"hello","protocol_version":1000}, without the line feed.
    std::string json() const;
};

// Writes the command's object to `fd`, then the line feed as a write of its own.
std::expected<void, std::string> write_helper_command(int fd, const HelperCommand& command);

// The helper's standard output behind an 8,192-byte buffer.
class BufferedReader {
public:
    explicit BufferedReader(int fd, std::size_t capacity = kHelperReadBufferBytes) : fd_(fd), buffer_(capacity) {}
    int fd() const { return fd_; }
    // Whether unread bytes are waiting in the buffer.
    bool has_buffered() const { return begin_ < end_; }

private:
    friend std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedReader&, std::string_view);
    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// The next line without its line feed; no line at end of stream; or "{label} exceeds the
// 65536-byte limit" / "failed to read {label}: {error}".
std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedReader& reader,
                                                                         std::string_view label);

std::expected<NativeVideoEvent, std::string> parse_helper_event_line(std::string_view line);

std::expected<void, std::string> check_protocol_version(std::uint32_t peer);

}  // namespace mirrowdale::native_video
