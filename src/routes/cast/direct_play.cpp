/*
 * Decides whether a Chromecast can play a file as it stands, and makes the title shown for a cast.
 * `chromecast_direct_play_check` runs ffprobe on the first video stream and hands the JSON to
 * `direct_play_refusal`; only if that passes does it probe the audio and judge both together. An
 * empty optional means playable, and text gives the reason against, so a file whose video cannot
 * be probed is refused.
 */
#include "routes/cast/direct_play.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "routes/prelude.hpp"
#include "state/media_tools.hpp"

namespace mirrowdale::routes::cast {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result views the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<double> parse_double(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "30fps" stops at the "f" and is refused. `from_chars` skips
    // no leading blanks, hence the trim above.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string text_field(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? lower(it->get_ref<const std::string&>()) : std::string();
}

std::optional<std::uint64_t> dimension(const json& stream, std::string_view key) {
    auto it = stream.find(key);
    if (it == stream.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto value = it->get<std::int64_t>();
    // A negative value would wrap to a huge unsigned one in the cast below.
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// ffprobe names a container by a comma list such as "mov,mp4,m4a,3gp,3g2,mj2"; one whole piece in
// the family is enough. "matroska,webm" matches in neither piece, and an empty list fails.
bool mp4_family(std::string_view format_names) {
    constexpr std::array<std::string_view, 6> kFamily = {"mov", "mp4", "m4a", "3gp", "3g2", "mj2"};
    while (true) {
        auto comma = format_names.find(',');
        auto piece = trimmed(format_names.substr(0, comma));
        if (std::find(kFamily.begin(), kFamily.end(), piece) != kFamily.end()) return true;
        if (comma == std::string_view::npos) return false;
        format_names.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<double> parse_frame_rate(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return parse_double(text);
    auto top = parse_double(text.substr(0, slash));
    auto bottom = parse_double(text.substr(slash + 1));
    // Written as a negation so that NaN is refused along with zero and negatives. "30000/1001"
    // gives about 29.97, while "0/0" gives nothing.
    if (!top || !bottom || !(*bottom > 0)) return std::nullopt;
    return *top / *bottom;
}

std::optional<std::string> direct_play_refusal(const json& probe, std::string_view audio_codec) {
    // Stands in for a missing or malformed object, so the lookups below find no fields instead of
    // failing. It must outlive the references bound to it.
    const json empty = json::object();
    const json& format =
        probe.is_object() && probe.contains("format") && probe["format"].is_object() ? probe["format"] : empty;
    if (!mp4_family(text_field(format, "format_name"))) return "container is not MP4/MOV";
    auto streams = probe.is_object() ? probe.find("streams") : probe.end();
    if (!probe.is_object() || streams == probe.end() || !streams->is_array() || streams->empty())
        return "no video stream";
    // Only the first stream is judged, so the probe must list the video stream first; the caller's
    // `v:0` selection sees to that.
    const json& video = streams->front().is_object() ? streams->front() : empty;
    if (text_field(video, "codec_name") != "h264") return "video codec is not H.264";
    const std::string profile = text_field(video, "profile");
    // `text_field` has lower-cased the profile, so "High 10" is searched as "high 10" and matches
    // "10". A missing profile passes, unlike a missing pixel format below.
    for (std::string_view deep : {"10", "4:2:2", "4:4:4"})
        if (profile.find(deep) != std::string::npos) return "H.264 profile is not broadly Chromecast-safe";
    const std::string pix_fmt = text_field(video, "pix_fmt");
    if (pix_fmt != "yuv420p" && pix_fmt != "yuvj420p" && pix_fmt != "nv12") return "pixel format is not 8-bit 4:2:0";
    // ffprobe gives the H.264 level times ten: 41 is level 4.1 and passes, 42 is refused. A
    // missing level passes.
    auto level = video.find("level");
    if (level != video.end() && level->is_number_integer() && level->get<std::int64_t>() >= 42)
        return "H.264 level is above 4.1";
    auto width = dimension(video, "width");
    auto height = dimension(video, "height");
    if (!width || !height || *width == 0 || *height == 0) return "missing video dimensions";
    // Width and height have separate limits, so an upright 1080x1920 video is refused for its
    // height.
    if (*width > 1920 || *height > 1080) return "resolution is above 1080p";
    auto rate = video.find("avg_frame_rate");
    if (rate != video.end() && rate->is_string()) {
        // An unreadable rate counts as 30 and passes both limits, whose extra half frame leaves
        // room for rounding. At 60000/1001, about 59.94, a 1080-line video is refused and a
        // 720-line one passes.
        const double fps = parse_frame_rate(rate->get_ref<const std::string&>()).value_or(30.0);
        if (*height > 720 && fps > 30.5) return "1080p frame rate is above 30 fps";
        if (*height <= 720 && fps > 60.5) return "720p frame rate is above 60 fps";
    }
    // ffprobe ends its line with a newline, so "aac\n" must be trimmed before the comparison.
    // Empty text means no audio and passes.
    const std::string audio = lower(trimmed(audio_codec));
    if (!audio.empty() && audio != "aac" && audio != "mp3") return "audio codec is not AAC/MP3";
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> chromecast_direct_play_check(std::string file) {
    // Argument lists named before the waits (src/README.md, "Coroutines and g++ 12").
    std::vector<std::string> video_args{
        "ffprobe",
        "-v",
        "error",
        "-show_entries",
        "format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate",
        "-select_streams",
        "v:0",
        "-of",
        "json",
        file};
    std::vector<std::string> audio_args{
        "ffprobe", "-v",      "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
        "-of",     "csv=p=0", file};
    auto video = co_await state::run_media_tool(std::move(video_args), state::kProbeLimit);
    if (!video) co_return fmt::format("ffprobe failed: {}", video.error());
    if (!video->success()) co_return std::string("ffprobe returned an error");
    auto probe = util::parse_json(video->out);
    if (!probe) co_return fmt::format("ffprobe JSON parse failed: {}", probe.error());
    // Without audio the check covers the video stream and container alone.
    if (auto refusal = direct_play_refusal(*probe, "")) co_return refusal;
    auto audio = co_await state::run_media_tool(std::move(audio_args), state::kProbeLimit);
    if (!audio) co_return fmt::format("audio ffprobe failed: {}", audio.error());
    co_return direct_play_refusal(*probe, audio->out);
}

// Image 42 at /media/beach.day.mp4 gives "Mirrowdale #42 - beach.day", as only the last extension
// goes. A path ending in a slash has no name and gives "Mirrowdale #42".
std::string cast_title(std::int64_t image_id, std::string_view file_path) {
    auto slash = file_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fmt::format("Mirrowdale #{}", image_id);
    auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".clip" stays whole instead of
    // becoming empty.
    std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    return fmt::format("Mirrowdale #{} - {}", image_id, stem);
}

// Tests the prefix alone, case included; what follows the hyphen is not checked.
bool is_chromecast_id(std::string_view device_id) { return device_id.starts_with("chromecast-"); }

}  // namespace mirrowdale::routes::cast
