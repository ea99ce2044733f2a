/*
 * Turns the finished output of an ffprobe or ffmpeg run into the JSON answers or the gain that the
 * routes send. Both ffprobe readers start with `first_stream`, which sorts out failed runs and
 * unusable output, and then differ in strictness: `video_info_from_probe` fills gaps with
 * defaults, while `dimensions_from_probe` reports a missing width or height as a failure. Rates,
 * durations and the volume peak go through `parse_double`, whose result can still be infinite or
 * NaN, so finiteness is tested before a value is reported.
 */
#include "routes/settings/media_probe_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "routes/prelude.hpp"
#include "services/media/media_probe.hpp"

namespace mirrowdale::routes::settings {

namespace {

// The whole text as a decimal floating-point number.
std::optional<double> parse_double(std::string_view text) {
    // The text "inf" or "nan", and an overflow such as "1e999", come back as non-finite values
    // rather than as nothing; callers have to test for them.
    if (text.empty()) return std::nullopt;
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string owned(text);
    char* end = nullptr;
    double value = std::strtod(owned.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" ends early and is refused
    // instead of being read as 12.
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    // strtod takes hexadecimal and leading blanks; a plain decimal number only is wanted.
    if (owned.find_first_of("xX \t\n") != std::string::npos) return std::nullopt;
    return value;
}

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// Rounds to two decimals: 30000/1001 is 29.97002…, times 100 rounds to 2997, giving 29.97. JSON
// has no infinity or NaN, so those become null.
json hundredths(double rate) {
    if (!std::isfinite(rate)) return nullptr;
    return std::round(rate * 100.0) / 100.0;
}

std::string text_or(const json& stream, std::string_view key, std::string fallback) {
    auto it = stream.find(key);
    return it != stream.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::uint64_t size_or_zero(const json& stream, std::string_view key) {
    auto it = stream.find(key);
    if (it == stream.end()) return 0;
    // The JSON library keeps signed and unsigned integers apart; a signed one is converted only
    // after the sign test, since -1 would otherwise wrap to a huge size. Floating-point numbers
    // and strings count as 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

// The first stream of ffprobe's answer, or the error the routes report.
std::expected<json, std::string> first_stream(const util::RunResult& run) {
    // The order decides which message is sent: a timeout is named before the exit status is looked
    // at, and the output is parsed only after a successful exit.
    if (run.timed_out) return std::unexpected(std::string("ffprobe error: timed out"));
    if (!run.status.success()) return std::unexpected(fmt::format("ffprobe error: {}", trimmed(run.err)));
    auto parsed = util::parse_json(run.out);
    if (!parsed) return std::unexpected(fmt::format("Failed to parse ffprobe output: {}", parsed.error()));
    auto streams = parsed->is_object() ? parsed->find("streams") : parsed->end();
    if (streams == parsed->end() || !streams->is_array() || streams->empty())
        return std::unexpected(std::string("No video stream found"));
    // Returns a copy, because `parsed` ends with this function. The element need not be an object,
    // so each caller tests that itself.
    return (*streams)[0];
}

}  // namespace

double parse_frame_rate(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return parse_double(text).value_or(0.0);
    // The fallbacks differ on purpose of the result: an unreadable numerator makes the rate 0,
    // while an unreadable denominator divides by 1. A denominator that reads as 0 is caught before
    // the division.
    double numerator = parse_double(text.substr(0, slash)).value_or(0.0);
    double denominator = parse_double(text.substr(slash + 1)).value_or(1.0);
    if (denominator == 0.0) return 0.0;
    return numerator / denominator;
}

// Two thresholds apply. A ratio over 2 is enough for any rate: 90000 against 30 is variable. A
// ratio over 1.5 counts only when `r` is one of the listed rates: 60 against 35 (1.71) is
// variable, 50 against 30 (1.67) is not.
bool is_variable_frame_rate(double r, double avg) {
    // Written as negated comparisons so that NaN is turned away together with zero and negative
    // rates; this also keeps the divisions below from dividing by zero.
    if (!(r > 0.0) || !(avg > 0.0)) return false;
    if (r / avg > 2.0) return true;
    constexpr std::array<std::uint64_t, 10> kTimebaseRates{60, 90, 120, 180, 240, 300, 360, 480, 600, 1000};
    const double truncated = std::trunc(r);
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such rates are
    // pinned to the maximum, which is not in the list. The fraction is dropped first: 60.5 matches
    // 60, 59.94 becomes 59 and does not match.
    const std::uint64_t n = truncated >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(truncated);
    if (std::find(kTimebaseRates.begin(), kTimebaseRates.end(), n) == kTimebaseRates.end()) return false;
    return r / avg > 1.5;
}

json video_info_from_probe(const util::RunResult& run) {
    auto stream = first_stream(run);
    if (!stream) return json{{"success", false}, {"error", stream.error()}};
    // A first stream that is no object is treated as an empty one, so the answer is still a
    // success with empty texts, zero sizes and a null duration. The reference keeps the temporary
    // alive to the end of the function.
    const json& s = stream->is_object() ? *stream : json::object();
    const std::string r_text = text_or(s, "r_frame_rate", "0/1");
    const std::string avg_text = text_or(s, "avg_frame_rate", "0/1");
    const double r = parse_frame_rate(r_text);
    const double avg = parse_frame_rate(avg_text);
    json duration = nullptr;
    // Only a string is read as a duration; a missing, unparsable or non-finite one stays null, so
    // the key is present in every successful answer.
    if (auto d = s.find("duration"); d != s.end() && d->is_string()) {
        auto value = parse_double(d->get_ref<const std::string&>());
        if (value && std::isfinite(*value)) duration = *value;
    }
    return json{{"success", true},
                {"codec", text_or(s, "codec_name", "")},
                {"width", size_or_zero(s, "width")},
                {"height", size_or_zero(s, "height")},
                {"duration", duration},
                {"pix_fmt", text_or(s, "pix_fmt", "")},
                {"r_frame_rate", r_text},
                {"avg_frame_rate", avg_text},
                {"r_fps", hundredths(r)},
                {"avg_fps", hundredths(avg)},
                {"is_vfr", is_variable_frame_rate(r, avg)}};
}

std::optional<double> gain_from_volumedetect(std::string_view stderr_text) {
    // Compiled once, on the first call. A peak printed as "-inf" does not match and gives no gain;
    // text such as "1.2.3" matches but is then refused by `parse_double`.
    static const std::regex kMaxVolume(R"(max_volume:\s*([-\d.]+)\s*dB)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(stderr_text.begin(), stderr_text.end(), match, kMaxVolume)) return std::nullopt;
    auto peak = parse_double(std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length())));
    if (!peak || !std::isfinite(*peak)) return std::nullopt;
    // A peak of -0.5 dB gives -1.5. A quiet peak of -20 would need +18 and is held at 0, so the
    // gain never amplifies; a peak of 15 would need -17 and stops at -12.
    return std::clamp(-2.0 - *peak, -12.0, 0.0);
}

json dimensions_from_probe(const util::RunResult& run) {
    auto stream = first_stream(run);
    if (!stream) return json{{"success", false}, {"error", stream.error()}};
    if (!stream->is_object()) return json{{"success", false}, {"error", "No video stream found"}};
    // Stricter than `size_or_zero`: a negative, fractional or string value counts as missing,
    // which ends the report with an error instead of a size of 0.
    auto size = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = stream->find(key);
        if (it == stream->end()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        return std::nullopt;
    };
    auto width = size("width");
    if (!width) return json{{"success", false}, {"error", "Missing width in ffprobe output"}};
    auto height = size("height");
    if (!height) return json{{"success", false}, {"error", "Missing height in ffprobe output"}};
    json report{{"success", true}, {"width", *width}, {"height", *height}};
    // `width` and `height` are the stream's as stored; a player shows a quarter-turned stream
    // (a phone held upright) with the two swapped.
    const services::MediaProbe turned{0, 0, 0.0, services::stream_rotation(*stream)};
    report["rotation"] = turned.rotation;
    report["display_width"] = turned.turned() ? *height : *width;
    report["display_height"] = turned.turned() ? *width : *height;
    // r_frame_rate when it is a string, else avg_frame_rate; a divisor of 0 or an unparsable
    // part gives no rate at all here.
    std::optional<std::string> rate_text;
    for (const char* key : {"r_frame_rate", "avg_frame_rate"}) {
        auto it = stream->find(key);
        if (it != stream->end() && it->is_string()) {
            rate_text = it->get<std::string>();
            // The first string wins even if it yields no rate: with "0/0" in r_frame_rate,
            // avg_frame_rate is not tried.
            break;
        }
    }
    // The container's duration (a Matroska stream has none of its own); absent when unknown.
    if (auto root = util::parse_json(run.out); root && root->is_object()) {
        // `format` sits beside `streams` at the root of the answer, which `first_stream` does not
        // hand back, so the output is parsed a second time.
        auto format = root->find("format");
        if (format != root->end() && format->is_object()) {
            auto d = format->find("duration");
            auto value =
                d != format->end() && d->is_string() ? parse_double(d->get_ref<const std::string&>()) : std::nullopt;
            if (value && std::isfinite(*value) && *value > 0.0) report["duration"] = *value;
        }
    }
    if (rate_text) {
        std::optional<double> rate;
        auto slash = rate_text->find('/');
        if (slash == std::string::npos) {
            rate = parse_double(*rate_text);
        } else {
            auto num = parse_double(std::string_view(*rate_text).substr(0, slash));
            auto den = parse_double(std::string_view(*rate_text).substr(slash + 1));
            if (num && den && *den > 0.0) rate = *num / *den;
        }
        // `fps` has three outcomes: a number, null when the rate is not finite, and no key when
        // nothing could be read. It is not rounded, unlike `r_fps` in the video-info answer.
        if (rate) report["fps"] = std::isfinite(*rate) ? json(*rate) : json(nullptr);
    }
    return report;
}

}  // namespace mirrowdale::routes::settings
