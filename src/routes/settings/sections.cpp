// The tagger, cast, subtitle and frame-interpolation sections:
//   GET/POST /api/settings/auto-tagger, /cast, /whisper, /svp
//
// A GET answers the section over its defaults, the cast, whisper and svp ones with the add-on's
// live state added (never stored).  A POST checks an object body key by key before anything is
// written, clamps numbers with a range, keeps keys the section does not define, and merges.  The
// tagger POST restarts a running tagger so it picks the new values up.  The svp custom parameter
// strings end up inside a generated script, so only the characters of interpolation parameters
// are let through, and at most `kCustomParameterLimit` of them.

#include "routes/settings/mod.hpp"

#include <algorithm>
#include <array>

#include <fmt/ranges.h>

#include "routes/settings/route_support.hpp"
#include "routes/settings/section_rules.hpp"
#include "routes/settings/svp_status.hpp"
#include "server/extract.hpp"
#include "state/addon_seam.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::settings {

namespace {

// The tables below are the complete sets of accepted values. Enum refusals print the list from the
// same table they test against, so adding a name here changes both the check and its message.
constexpr std::array<std::string_view, 3> kTaggerModels{"vit-v3", "eva02-large-v3", "swinv2-v3"};
constexpr std::array<std::string_view, 3> kTaggerDevices{"auto", "cuda", "cpu"};
constexpr std::array<std::string_view, 6> kWhisperModels{"tiny", "base", "small", "medium", "large-v2", "large-v3"};
constexpr std::array<std::string_view, 2> kWhisperTasks{"transcribe", "translate"};
constexpr std::array<std::string_view, 3> kWhisperDevices{"cpu", "cuda", "auto"};
constexpr std::array<std::string_view, 5> kComputeTypes{"float16", "float32", "int8", "int8_float16", "auto"};
constexpr std::array<std::int64_t, 6> kShaders{1, 2, 11, 13, 21, 23};
constexpr std::array<std::string_view, 3> kCustomParameters{"custom_super", "custom_analyse", "custom_smooth"};
// Compared with the string's size in bytes. Only ASCII characters are let through, so for an
// accepted value bytes and characters are the same count.
constexpr std::size_t kCustomParameterLimit = 1024;

// One string key with its permitted values. It holds views only, so the table and the texts behind
// it must outlive the rule; here they are namespace constants and literals.
struct EnumRule {
    std::string_view key;
    std::string_view label;  // how the refusal names the key
    std::span<const std::string_view> allowed;
};

// The first listed key whose string value is not allowed; values of other types pass.
std::optional<ApiError> check_enums(const json& body, std::span<const EnumRule> rules) {
    // Rules are tried in the order given, so when several keys are wrong the refusal names the one
    // listed first, not the one that comes first in the body.
    for (const auto& rule : rules) {
        auto it = body.find(rule.key);
        if (it == body.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (!is_one_of(value, rule.allowed))
            return ApiError::bad_request(fmt::format("Invalid {} '{}'. Must be one of: {}", rule.label, value,
                                                     joined_names(rule.allowed)));
    }
    return std::nullopt;
}

// Added to a GET answer when the section is an object; the stored keys of these names are shadowed.
json with_live_keys(json section, const json& live) {
    // Assigning by key works only on an object: on an array or a string the JSON library would
    // throw, and a null would silently turn into an object.
    if (!section.is_object()) return section;
    for (const auto& [key, value] : live.items()) section[key] = value;
    return section;
}

// Built afresh for each call. A braced list whose entries are all pairs led by a string becomes a
// JSON object, so the result maps each preset id to its name and description.
json svp_presets() {
    auto preset = [](std::string_view name, std::string_view description) {
        return json{{"name", name}, {"description", description}};
    };
    return {
        {"fast", preset("Fast", "Low quality, minimal GPU usage")},
        {"balanced", preset("Balanced", "Good quality/performance balance")},
        {"quality", preset("Quality", "High quality, more GPU usage")},
        {"max", preset("Maximum", "Best quality, maximum GPU usage")},
        {"animation", preset("Animation", "Optimized for animated content")},
        {"film", preset("Film", "Optimized for live-action film")},
    };
}

json svp_live_keys(json status) { return json{{"status", std::move(status)}, {"presets", svp_presets()}}; }

// Compares explicit ASCII ranges rather than using the locale-dependent isalnum. The only blank
// let through is the space: tabs, newlines, quotes, backslashes, parentheses and semicolons fail,
// as do the bytes of non-ASCII letters.
bool is_parameter_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("{}[]:,.-_+ ").find(c) != std::string_view::npos;
}

// Checks the custom parameter keys that are present. Null passes and stays in the body, and so
// does an empty string; "{gpu:1}" passes, while "a;b" is refused at the semicolon.
std::optional<ApiError> check_custom_parameters(const json& body) {
    for (auto key : kCustomParameters) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) return ApiError::bad_request(fmt::format("{} must be a string or null", key));
        const auto& text = it->get_ref<const std::string&>();
        // The length test seeds the flag and each character can only lower it. Once it is false,
        // the short circuit skips the character test for the rest of an overlong text.
        bool fits = text.size() <= kCustomParameterLimit;
        for (char c : text) fits = fits && is_parameter_char(c);
        // The doubled braces in the format string print as one literal pair, so the message lists
        // them among the permitted characters; the single pairs are filled with the key and the
        // limit.
        if (!fits)
            return ApiError::bad_request(fmt::format(
                "Invalid {}: at most {} characters of letters, digits, blanks and {{}}[]:,.-_+", key,
                kCustomParameterLimit));
    }
    return std::nullopt;
}

}  // namespace

// Refuses a body that is not an object, whereas the whisper and svp checks hand one back
// unchanged. The body is a by-value copy, so clamping edits nothing the caller still holds.
ApiResult<json> check_auto_tagger_update(json body) {
    if (!body.is_object()) return std::unexpected(ApiError::bad_request("Auto Tagger settings must be an object"));
    const std::array<EnumRule, 2> rules{
        {{"model", "Auto Tagger model", kTaggerModels}, {"device", "Auto Tagger device", kTaggerDevices}}};
    if (auto refused = check_enums(body, rules)) return std::unexpected(std::move(*refused));
    // A threshold that is present must be a number, so null or "0.5" is refused. A number outside
    // the range is pulled in rather than refused: 1.4 is stored as 1.0 and -0.2 as 0.0.
    for (const char* key : {"general_threshold", "character_threshold"}) {
        auto it = body.find(key);
        if (it == body.end()) continue;
        if (!it->is_number()) return std::unexpected(ApiError::bad_request(fmt::format("{} must be a number", key)));
        *it = clamped_float(*it, 0.0, 1.0);
    }
    return body;
}

// With no object there are no keys to look at, so such a body is returned as it came and left to
// the write step.
ApiResult<json> check_whisper_update(json body) {
    if (!body.is_object()) return body;
    const std::array<EnumRule, 4> rules{{{"model_size", "model_size", kWhisperModels},
                                         {"task", "task", kWhisperTasks},
                                         {"device", "device", kWhisperDevices},
                                         {"compute_type", "compute_type", kComputeTypes}}};
    if (auto refused = check_enums(body, rules)) return std::unexpected(std::move(*refused));
    // Runs after the enum checks and touches numbers only: 1.7 becomes 1.0, while a value of
    // another type is left as sent.
    if (auto it = body.find("temperature"); it != body.end() && it->is_number()) *it = clamped_float(*it, 0.0, 1.0);
    return body;
}

ApiResult<json> check_svp_update(json body) {
    if (!body.is_object()) return body;
    if (auto it = body.find("shader"); it != body.end()) {
        // Yields a value only when the member is an exact integer, and only then is it held
        // against the table: 11 passes and 12 is refused.
        auto shader = exact_integer(*it);
        if (shader && std::find(kShaders.begin(), kShaders.end(), *shader) == kShaders.end())
            return std::unexpected(ApiError::bad_request(
                fmt::format("Invalid shader {}. Must be one of: {}", *shader, fmt::join(kShaders, ", "))));
    }
    if (auto it = body.find("target_fps"); it != body.end()) {
        // An integer rate outside 15 to 144 is moved to the nearer end rather than refused, so 240
        // is stored as 144 and 10 as 15.
        if (auto fps = exact_integer(*it)) *it = std::clamp<std::int64_t>(*fps, 15, 144);
    }
    if (auto refused = check_custom_parameters(body)) return std::unexpected(std::move(*refused));
    return body;
}

// Runs each listed check on its own member of the body and puts the checked value back in place,
// so clamped numbers reach the caller. Members without a check here pass through untouched.
ApiResult<json> check_section_updates(json body) {
    using Check = ApiResult<json> (*)(json);
    // A table of plain function pointers, so each check must keep this exact signature. The order
    // decides which refusal is reported when several sections are wrong: auto_tagger comes before
    // whisper.
    const std::pair<std::string_view, Check> checks[] = {{"auto_tagger", check_auto_tagger_update},
                                                         {"whisper", check_whisper_update},
                                                         {"svp", check_svp_update},
                                                         {"video_playback", check_video_playback_update}};
    if (!body.is_object()) return body;
    for (const auto& [name, check] : checks) {
        auto it = body.find(name);
        // A section that is absent is skipped, not filled in, so a partial update stays partial.
        if (it == body.end()) continue;
        // The member is moved out, checked and then reassigned through the same iterator. On a
        // refusal TRY returns at once and the half-emptied body is dropped, so the moved-from
        // member never leaves this function.
        TRY(checked, check(std::move(*it)));
        *it = std::move(checked);
    }
    return body;
}

namespace {

asio::awaitable<http::Response> get_auto_tagger_settings(http::Request&, state::AppState& state) {
    // There is no live state to add, so the result goes to the response helper unopened, whether
    // it holds the section or an error.
    co_return server::json_result_response(co_await read_section(state, "auto_tagger"));
}

asio::awaitable<http::Response> update_auto_tagger_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    auto update = check_auto_tagger_update(std::move(*body));
    if (!update) co_return server::api_error_response(std::move(update.error()));
    // Sampled before the write, which may suspend, so the restart depends on the state at the time
    // of the request. A tagger that was not running is left alone rather than started.
    const bool was_running = state->addon_seam->addon_presence("auto-tagger").running;
    auto written = co_await write_bounded_section(state, "auto_tagger", std::move(*update));
    if (!written) co_return std::move(written.error());
    if (was_running) {
        // The restart must follow the write, or the tagger would come up with the old values. If
        // stopping fails, the start is not attempted, and the client gets an internal error
        // although the new values are already stored.
        if (auto stopped = co_await state->addon_seam->stop_addon("auto-tagger"); !stopped)
            co_return server::api_error_response(ApiError::internal(std::move(stopped.error())));
        if (auto started = co_await state->addon_seam->start_addon("auto-tagger"); !started)
            co_return server::api_error_response(ApiError::internal(std::move(started.error())));
    }
    co_return server::json_result_response(std::move(*written));
}

asio::awaitable<http::Response> get_cast_settings(http::Request&, state::AppState& state) {
    const auto cast = state->addon_seam->addon_presence("cast");
    auto section = co_await read_section(state, "cast");
    if (!section) co_return server::api_error_response(std::move(section.error()));
    json status{{"installed", cast.installed}, {"running", cast.running}};
    // The two flags appear twice in the answer, at the top level and inside `status`.
    json live{{"installing", false}, {"installed", cast.installed}, {"running", cast.running}, {"status", status}};
    co_return server::json_result_response(with_live_keys(std::move(*section), live));
}

asio::awaitable<http::Response> update_cast_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    // The cast section has no check of its own here, so the body goes straight from parsing to the
    // write.
    auto written = co_await write_bounded_section(state, "cast", std::move(*body));
    if (!written) co_return std::move(written.error());
    co_return server::json_result_response(std::move(*written));
}

asio::awaitable<http::Response> get_whisper_settings(http::Request&, state::AppState& state) {
    const auto whisper = state->addon_seam->addon_presence("whisper-subtitles");
    auto section = co_await read_section(state, "whisper");
    if (!section) co_return server::api_error_response(std::move(section.error()));
    json live{{"status", {{"installed", whisper.installed}, {"running", whisper.running}}},
              {"faster_whisper_installed", whisper.installed}};
    co_return server::json_result_response(with_live_keys(std::move(*section), live));
}

asio::awaitable<http::Response> update_whisper_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    // Must come before the write: the value stored is the one the check returns, with the
    // temperature clamped, not the raw body.
    auto update = check_whisper_update(std::move(*body));
    if (!update) co_return server::api_error_response(std::move(update.error()));
    auto written = co_await write_bounded_section(state, "whisper", std::move(*update));
    if (!written) co_return std::move(written.error());
    co_return server::json_result_response(std::move(*written));
}

asio::awaitable<http::Response> get_svp_settings(http::Request&, state::AppState& state) {
    auto section = co_await read_section(state, "svp");
    if (!section) co_return server::api_error_response(std::move(section.error()));
    // The component status is queried only once the section has been read, so a failed read
    // answers without that work.
    json live = svp_live_keys(co_await svp_component_status(state));
    co_return server::json_result_response(with_live_keys(std::move(*section), live));
}

asio::awaitable<http::Response> update_svp_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    auto update = check_svp_update(std::move(*body));
    if (!update) co_return server::api_error_response(std::move(update.error()));
    auto written = co_await write_bounded_section(state, "svp", std::move(*update));
    if (!written) co_return std::move(written.error());
    co_return server::json_result_response(std::move(*written));
}

}  // namespace

// Binds a GET and a POST handler to each section path. The handlers sit in an unnamed namespace,
// so other source files reach them only through the router filled here.
void register_section_routes(server::Router& router) {
    router.get("/api/settings/svp", get_svp_settings);
    router.post("/api/settings/svp", update_svp_settings);
    router.get("/api/settings/whisper", get_whisper_settings);
    router.post("/api/settings/whisper", update_whisper_settings);
    router.get("/api/settings/cast", get_cast_settings);
    router.post("/api/settings/cast", update_cast_settings);
    router.get("/api/settings/auto-tagger", get_auto_tagger_settings);
    router.post("/api/settings/auto-tagger", update_auto_tagger_settings);
}

}  // namespace mirrowdale::routes::settings
