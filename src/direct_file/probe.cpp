/*
 * Runs ffprobe under a time limit and turns its JSON answer into a frame rate and a size. A failed
 * start, a timeout and a bad exit status each get their own message, and only the output of a
 * successful run reaches the JSON reader. There the size is required but the rate is optional: a
 * missing or unreadable rate is left empty and the result still succeeds. Malformed JSON comes
 * back as an error text, not as an exception.
 */
#include "direct_file/probe.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/media/path_text.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::direct_file {

namespace {

// A decimal floating-point number and nothing else: no blanks around it. A leading '+' is
// accepted, as the number readers of ffprobe's own tools do.
std::optional<double> parse_decimal(std::string_view text) {
    // std::from_chars does not take a leading '+', so one is removed here. "+25" gives 25, while
    // "++25" is refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end is compared too:
    // "25fps" would otherwise pass as 25. A value out of double's range arrives as an error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The result is a view into the text it was given, so that text must outlive it.
std::string_view trim_ascii(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Answers a value only for a non-negative JSON integer: 1920 passes, while -1, 1920.0 and the
// string "1920" count as missing.
std::optional<std::uint64_t> size_member(const nlohmann::json& stream, const char* key) {
    if (!stream.is_object()) return std::nullopt;
    auto it = stream.find(key);
    if (it == stream.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The library keeps signed and unsigned integers apart, so a signed one is checked for its
    // sign before it is converted.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& stream, const char* key) {
    if (!stream.is_object()) return std::nullopt;
    auto it = stream.find(key);
    if (it == stream.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<double> parse_frame_rate(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return parse_decimal(text);
    auto numerator = parse_decimal(text.substr(0, slash));
    auto denominator = parse_decimal(text.substr(slash + 1));
    // Written as a negated comparison so that a NaN denominator is refused along with zero and
    // negative ones; `<= 0` would let NaN through. "0/0" ends here, and "30000/1001" goes on to
    // about 29.97.
    if (!numerator || !denominator || !(*denominator > 0)) return std::nullopt;
    return *numerator / *denominator;
}

std::expected<VideoStreamInfo, std::string> parse_probe_output(std::string_view json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Failed to parse ffprobe output: {}", e.what()));
    }
    const nlohmann::json* streams = nullptr;
    if (root.is_object())
        if (auto it = root.find("streams"); it != root.end() && it->is_array() && !it->empty()) streams = &*it;
    // A root that is no object and a `streams` that is missing, no array or empty all give this
    // one message. Past this point front() has an element to return.
    if (streams == nullptr) return std::unexpected(std::string("No video stream found"));
    const auto& stream = streams->front();
    auto width = size_member(stream, "width");
    if (!width) return std::unexpected(std::string("Missing width in ffprobe output"));
    auto height = size_member(stream, "height");
    if (!height) return std::unexpected(std::string("Missing height in ffprobe output"));
    // A present r_frame_rate that says nothing (0/0) is an answer, not a gap for avg_frame_rate.
    auto rate_text = string_member(stream, "r_frame_rate");
    if (!rate_text) rate_text = string_member(stream, "avg_frame_rate");
    VideoStreamInfo info;
    info.width = *width;
    info.height = *height;
    if (rate_text) info.frame_rate = parse_frame_rate(*rate_text);
    return info;
}

std::expected<VideoStreamInfo, std::string> probe_video_stream(const std::filesystem::path& path,
                                                               const ProbeOptions& options) {
    util::RunOptions run;
    // "v:0" limits the answer to the first video stream, which is why the reader looks only at the
    // first array element. "-v error" limits the log to errors, which the failure message below
    // quotes.
    run.spawn.argv = {options.program, "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height,r_frame_rate,avg_frame_rate", "-of", "json", path.string()};
    run.timeout = options.timeout;
    auto result = util::run(run);
    if (!result) return std::unexpected(fmt::format("Failed to run ffprobe: {}", result.error()));
    // Checked before the exit status, so that an overrun is reported as one and not as an ffprobe
    // error.
    if (result->timed_out)
        return std::unexpected(fmt::format("ffprobe did not finish within {} ms", options.timeout.count()));
    if (!result->status.success())
        return std::unexpected(
            fmt::format("ffprobe error: {}", trim_ascii(services::lossy_path_text(result->err))));
    return parse_probe_output(result->out);
}

}  // namespace mirrowdale::direct_file
