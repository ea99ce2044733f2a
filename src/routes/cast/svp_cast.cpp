/*
 * Asks the SVP add-on for an interpolated HLS stream of a file about to be cast, and ends such a
 * stream again. An attempt checks that the add-on runs and is enabled, builds the request from the
 * stored settings, takes a ticket from the transition gate and reads the stream's id and playlist
 * name from the answer. A refusal or failed call yields none, so that the caller can choose
 * another delivery. The ticket is returned with the stream and must be kept, because stopping
 * compares it with the gate to leave later streams alone.
 */
#include "routes/cast/svp_cast.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "routes/cast/addon_calls.hpp"
#include "routes/prelude.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/transcode/stream_names.hpp"
#include "state/addon_seam.hpp"
#include "state/settings_section.hpp"
#include "state/svp_transition_gate.hpp"
#include "util/log.hpp"

namespace mirrowdale::routes::cast {

namespace {

constexpr std::string_view kSvp = "svp";

// Settings the start request copies from the section when it holds them, null included.
constexpr std::array<std::string_view, 9> kCopiedSettings{"target_fps",   "preset",           "use_nvof",
                                                          "shader",       "artifact_masking", "frame_interpolation",
                                                          "custom_super", "custom_analyse",   "custom_smooth"};

services::addons::LoopbackRequest svp_post(const state::AddonSeam& addons, std::string base, std::string path,
                                           const json& body) {
    services::addons::LoopbackRequest request;
    request.method = "POST";
    request.base_url = std::move(base);  // the client drops its trailing "/"
    request.target = std::move(path);
    request.headers = addons.addon_headers(kSvp);
    request.headers.emplace_back("content-type", "application/json");
    request.body = util::to_compact(body);
    return request;
}

// Built outside the coroutines (src/README.md, "Coroutines and g++ 12").
json stop_body(std::uint64_t ticket) { return json{{"transition_id", ticket}}; }

// The text is used for the log alone. A "detail" that is not a string, such as a list of errors,
// falls back to the fixed words.
std::string refusal_detail(const json& answer) {
    if (answer.is_object()) {
        auto detail = answer.find("detail");
        if (detail != answer.end() && detail->is_string()) return detail->get<std::string>();
    }
    return "Unknown SVP error";
}

}  // namespace

// Reads the rate from a whole number or from text made of digits. 60, "60" and "+60" give 60,
// while 59.94, "-5", "60 ", null and a missing key give none.
std::optional<std::uint32_t> svp_target_fps(const json& section) {
    if (!section.is_object()) return std::nullopt;
    auto fps = section.find("target_fps");
    if (fps == section.end()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (fps->is_number_unsigned()) {
        auto value = fps->get<std::uint64_t>();
        return value <= kMax ? std::optional<std::uint32_t>(value) : std::nullopt;
    }
    // Signed integers have a branch of their own so that a negative value is refused before the
    // conversion, which would wrap it into a huge rate.
    if (fps->is_number_integer()) {
        auto value = fps->get<std::int64_t>();
        return value >= 0 && value <= std::int64_t{kMax} ? std::optional<std::uint32_t>(value) : std::nullopt;
    }
    if (!fps->is_string()) return std::nullopt;
    std::string_view text = fps->get_ref<const std::string&>();
    // from_chars does not accept a plus sign, so one is removed first. A second one fails the
    // digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    // Only digits are left by now, so what can still fail is the size: "4294967296" is one too
    // large and gives none.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits "/svp/stream/ab12/playlist.m3u8", with or without a host before it, into "ab12" and
// "playlist.m3u8". The second part is everything after the id's slash, further slashes included,
// so the caller must still check that it is a plain file name.
std::optional<std::pair<std::string, std::string>> svp_stream_location(std::string_view stream_url) {
    constexpr std::string_view kMarker = "/svp/stream/";
    auto at = stream_url.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = stream_url.substr(at + kMarker.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view id = rest.substr(0, slash);
    std::string_view file = rest.substr(slash + 1);
    if (id.empty() || file.empty()) return std::nullopt;
    return std::pair{std::string(id), std::string(file)};
}

json svp_cast_play_body(const json& section, const std::string& file_path) {
    // Below 31 fps a source gains most from interpolation at full HD; faster targets stay at 720p
    // so that the device's decoder keeps up.
    auto fps = svp_target_fps(section);
    // A rate of 30 gives 1080p at 8M. A rate of 31 or 60 gives 720p at 5M, and so does one that is
    // unset or unreadable.
    const bool full_hd = fps && *fps < 31;
    json body{{"file_path", file_path},
              {"start_position", 0.0},
              {"target_resolution", full_hd ? "1080p" : "720p"},
              {"target_bitrate", full_hd ? "8M" : "5M"}};
    // Values are copied as stored, so a rate kept as text is also sent as text. A setting the
    // section lacks is left out of the body, not sent as null, and none of the copied names
    // collides with the four keys set above.
    if (section.is_object())
        for (auto key : kCopiedSettings) {
            auto stored = section.find(key);
            if (stored != section.end()) body[std::string(key)] = *stored;
        }
    return body;
}

asio::awaitable<std::optional<SvpCastStream>> svp_cast_attempt(const state::AppState& state, std::string file_path) {
    const auto& addons = *state->addon_seam;
    if (!addons.addon_presence(kSvp).running) co_return std::nullopt;
    auto section = co_await state::read_section(state, std::string(kSvp));
    // The object test must come first because value() throws on other kinds. Only a JSON true
    // counts as enabled; 1, "true" or a missing key do not.
    if (!section || !section->is_object() || section->value("enabled", json(false)) != json(true))
        co_return std::nullopt;
    auto base = addons.addon_base_url(kSvp);
    if (!base) co_return std::nullopt;

    json body = svp_cast_play_body(*section, file_path);
    // Taken only when the request is ready to go, so an attempt that ends at an earlier check does
    // not move the gate and disturb the ticket of a running stream.
    const std::uint64_t ticket = *state->svp_transition_gate->admit(std::nullopt);
    body["transition_id"] = ticket;
    auto answer = co_await services::addons::loopback_request(svp_post(addons, *base, "/svp/play", body));
    if (!answer) {
        util::log::warn(kLogTarget, "[Cast] Failed to reach SVP addon for Chromecast cast: {}", answer.error());
        co_return std::nullopt;
    }
    // Parsed before the status is checked because a refusal explains itself in the body. An error
    // answer that is not JSON is therefore logged as an invalid response.
    auto parsed = util::parse_json(answer->body);
    if (!parsed) {
        util::log::warn(kLogTarget, "[Cast] Invalid SVP response for Chromecast cast: {}", parsed.error());
        co_return std::nullopt;
    }
    if (!answer->success()) {
        util::log::warn(kLogTarget, "[Cast] SVP stream unavailable for Chromecast cast: {}", refusal_detail(*parsed));
        co_return std::nullopt;
    }
    // A source already near the target rate is skipped by the add-on: no stream, nothing to say.
    auto url = parsed->is_object() ? parsed->find("stream_url") : parsed->end();
    if (!parsed->is_object() || url == parsed->end() || !url->is_string()) co_return std::nullopt;
    // The cast-media route serves one plain file name under the stream.
    auto location = svp_stream_location(url->get_ref<const std::string&>());
    if (!location || !services::transcode::is_plain_file_name(location->second)) {
        util::log::warn(kLogTarget, "[Cast] Could not rewrite SVP stream URL for Chromecast cast: {}",
                        url->get<std::string>());
        // The add-on has already started this stream, but the device could not fetch it through
        // the cast-media route. It has to be ended here, since the caller gets no ticket to do it
        // with.
        co_await stop_svp_cast_stream(state, ticket);
        co_return std::nullopt;
    }
    util::log::info(kLogTarget, "[Cast] Using SVP HLS stream for Chromecast cast: {}", location->first);
    // A missing or non-numeric duration does not spoil the stream; it is passed on as unknown.
    std::optional<double> duration;
    auto found = parsed->find("duration");
    if (found != parsed->end() && found->is_number()) duration = found->get<double>();
    co_return SvpCastStream{std::move(location->first), std::move(location->second), duration, ticket};
}

// Best effort: nothing is reported to the caller, and a failed call is only logged.
asio::awaitable<void> stop_svp_cast_stream(const state::AppState& state, std::uint64_t transition) {
    const auto& addons = *state->addon_seam;
    if (!addons.addon_presence(kSvp).running) co_return;
    auto base = addons.addon_base_url(kSvp);
    if (!base) co_return;
    // A later start or stop has already ended this stream (the add-on keeps one at a time), and
    // the streams running now are someone else's.
    auto& gate = *state->svp_transition_gate;
    // Zero is the ticket of a delivery without an SVP stream.
    if (transition == 0 || gate.current() != transition) co_return;
    auto ticket = gate.admit(std::nullopt);
    // Another start can take a ticket between the look at the gate and the admission. For a stream
    // with ticket 7 the stop must get 8; getting 9 means that someone else took 8, and stopping
    // now would end their stream.
    if (*ticket != transition + 1) co_return;
    auto sent = co_await services::addons::loopback_request(svp_post(addons, *base, "/svp/stop", stop_body(*ticket)));
    if (!sent) util::log::warn(kLogTarget, "[Cast] Failed to stop SVP cast stream: {}", sent.error());
}

}  // namespace mirrowdale::routes::cast
