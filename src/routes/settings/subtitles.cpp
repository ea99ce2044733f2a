// Subtitle generation through the whisper-subtitles add-on:
//   POST /api/settings/whisper/install
//   POST /api/settings/whisper/generate {file_path, image_id, language, task, start_position}
//   POST /api/settings/whisper/stop
//   GET  /api/settings/whisper/vtt/{stream_id}/subtitles.vtt   the add-on's growing WebVTT file
//   GET  /api/settings/whisper/events/{stream_id}              its event stream, relayed as it comes
//
// The video must lie in a watched directory the client may see; the add-on gets its resolved
// path, a fresh stream id and the whole whisper section as its configuration.  Every request to the
// add-on carries its per-start token; the client's own headers never reach it.

#include "routes/settings/subtitles.hpp"

#include <chrono>
#include <cmath>

#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "routes/settings/mod.hpp"
#include "routes/settings/route_support.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/task_queue/addon_http.hpp"
#include "state/addon_seam.hpp"
#include "state/media_tools.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::settings {

namespace {

constexpr std::string_view kWhisper = "whisper-subtitles";
constexpr std::string_view kNotRunning = "Whisper addon is not running. Install and start it first.";
// Applied alike to the JSON posts, the VTT fetch and the event stream.
constexpr std::chrono::seconds kAddonLimit{120};
// An add-on's refusal of the event stream is read up to this many bytes for the error text.
constexpr std::size_t kMaxRefusalBytes = 65536;

// Only `file_path` is required. The other names must stay in step with the keys
// generate_whisper_subtitles copies, since a field known to one side alone would not get through
// to the add-on.
const util::Record kGenerate{"WhisperGenerateRequest",
                             {{"file_path", FieldKind::String},
                              {"image_id", FieldKind::Integer, Presence::Optional},
                              {"language", FieldKind::String, Presence::Optional},
                              {"task", FieldKind::String, Presence::Optional},
                              {"start_position", FieldKind::Number, Presence::Optional}}};

// The targets used here start with "/", so a base ending in one would give a doubled slash. All
// trailing slashes go: "x//" becomes "x", and a base of slashes alone becomes empty.
std::string trimmed_base(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The `detail` string of an add-on's refusal, or `fallback`.
std::string refusal_detail(const json& body, std::string_view fallback) {
    // The end iterator stands for "not found" even when the body is not an object, so a single
    // test covers both cases. {"detail": "busy"} gives "busy"; a `detail` that is a list gives the
    // fallback.
    auto detail = body.is_object() ? body.find("detail") : body.end();
    return detail != body.end() && detail->is_string() ? detail->get<std::string>() : std::string(fallback);
}

// Asks for a refusal before anything else, so a refused client does not learn whether the add-on
// is installed. An add-on already present gives the same answer shape as a fresh install, with
// only the message differing.
asio::awaitable<http::Response> install_whisper_addon(http::Request& request, state::AppState& state) {
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    auto answer = [](std::string_view message) {
        return server::json_result_response(
            json{{"status", "installed"}, {"addon_id", kWhisper}, {"message", message}});
    };
    if (state->addon_seam->addon_presence(kWhisper).installed) co_return answer("Whisper addon is already installed");
    // The job captures its own copy of the seam handle instead of referring to `state`, and is
    // handed to util::blocking so that the install does not run inside this coroutine.
    auto work = [addons = state->addon_seam]() { return addons->install_addon(kWhisper); };
    auto joined = co_await util::blocking(std::move(work));
    // There are two layers of failure: the outer result tells whether the job ran, the inner one
    // whether the install worked. Both are answered as internal errors.
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    if (!*joined)
        co_return server::api_error_response(
            ApiError::internal(fmt::format("Failed to install whisper addon: {}", joined->error())));
    co_return answer("Whisper addon installed successfully");
}

asio::awaitable<http::Response> generate_subtitles(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kGenerate);
    if (!body) co_return std::move(body.error());
    // The peer goes along because the path lookup depends on which client is asking.
    co_return server::json_result_response(co_await generate_whisper_subtitles(state, request.peer, std::move(*body)));
}

asio::awaitable<http::Response> stop_subtitle_generation(http::Request&, state::AppState& state) {
    // Checked here to give the whisper wording; post_addon_json makes its own check with a general
    // message. Passing no route family leaves the add-on's answer unrewritten.
    if (!state->addon_seam->addon_presence(kWhisper).running)
        co_return server::api_error_response(ApiError::service_unavailable(std::string(kNotRunning)));
    auto stopped = co_await post_addon_json(state, std::string(kWhisper), "/whisper/stop", json::object(), std::nullopt);
    co_return server::json_result_response(std::move(stopped));
}

// The stream id as one path segment of the add-on's URL: no "/" and no dot segment gets through.
std::string stream_segment(std::string_view id) {
    // Dots are unreserved characters that percent-encoding normally leaves alone, so the two dot
    // segments are spelled out by hand. Longer runs such as "..." have no special meaning in a
    // path and take the ordinary route.
    if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
    return util::percent_encode(id);
}

// The request to the running add-on for one stream's path; nothing when it stopped meanwhile.
std::optional<services::addons::LoopbackRequest> whisper_request(const state::AppState& state, std::string target) {
    // The callers have already seen the add-on running, but it can stop between that check and
    // this lookup, so the missing base URL has to be handled as well.
    auto base = state->addon_seam->addon_base_url(kWhisper);
    if (!base) return std::nullopt;
    services::addons::LoopbackRequest upstream;
    upstream.base_url = trimmed_base(*base);
    upstream.target = std::move(target);
    // The header list starts from the add-on's own headers. The client request is not a parameter
    // here, so none of its headers can slip in.
    upstream.headers = state->addon_seam->addon_headers(kWhisper);
    return upstream;
}

http::Response unavailable(std::string message) {
    return server::api_error_response(ApiError::service_unavailable(std::move(message)));
}

asio::awaitable<http::Response> get_subtitle_vtt(http::Request& request, state::AppState& state) {
    if (!state->addon_seam->addon_presence(kWhisper).running) co_return unavailable(std::string(kNotRunning));
    const std::string id(request.param("stream_id").value_or(""));
    auto upstream = whisper_request(state, fmt::format("/whisper/vtt/{}/subtitles.vtt", stream_segment(id)));
    if (!upstream) co_return unavailable("Whisper addon is not running");
    upstream->limit = kAddonLimit;
    auto answer = co_await services::addons::loopback_request(std::move(*upstream));
    // This prefix marks a failure while reading the body, answered as an internal error. It must
    // be tested before the general case below, which would report it as unreachable. The prefix is
    // six characters long, so "body: timed out" is shown as "timed out".
    if (!answer && answer.error().starts_with("body: "))
        co_return server::api_error_response(ApiError::internal(
            fmt::format("Failed to read VTT response from whisper addon: {}", answer.error().substr(6))));
    if (!answer) co_return unavailable(fmt::format("Failed to reach whisper addon: {}", answer.error()));
    http::Response response;
    // The add-on's status is passed on with its body, so its 404 stays a 404. A number that is not
    // a three-digit status, such as 0 or 1000, becomes 500.
    response.status = answer->status >= 100 && answer->status <= 999 ? answer->status : 500;
    response.headers.set("content-type", "text/vtt; charset=utf-8");
    // The file grows while generation runs, so a cached copy would hide later subtitles.
    response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
    response.headers.set("access-control-allow-origin", "*");
    response.body = std::move(answer->body);
    co_return response;
}

asio::awaitable<http::Response> stream_subtitle_events(http::Request& request, state::AppState& state) {
    if (!state->addon_seam->addon_presence(kWhisper).running) co_return unavailable(std::string(kNotRunning));
    const std::string id(request.param("stream_id").value_or(""));
    auto upstream = whisper_request(state, fmt::format("/whisper/events/{}", stream_segment(id)));
    if (!upstream) co_return unavailable("Whisper addon is not running");
    upstream->headers.emplace_back("accept", "text/event-stream");
    upstream->limit = kAddonLimit;
    auto answer = co_await services::addons::loopback_stream(std::move(*upstream));
    if (!answer) co_return unavailable(fmt::format("Failed to reach whisper addon SSE endpoint: {}", answer.error()));
    if (answer->status < 200 || answer->status > 299) {
        std::string text;
        // Collects the refusal text until the stream ends or the limit is reached. The last piece
        // may overshoot, hence the cut below: 65000 bytes plus a piece of 4096 makes 69096,
        // trimmed to 65536.
        while (text.size() < kMaxRefusalBytes) {
            auto piece = co_await answer->next();
            if (!piece) break;
            text += *piece;
        }
        co_return server::api_error_response(ApiError::internal(fmt::format(
            "Whisper addon SSE endpoint returned {}: {}", answer->status, text.substr(0, kMaxRefusalBytes))));
    }
    http::Response response;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
    response.headers.set("connection", "keep-alive");
    response.headers.set("access-control-allow-origin", "*");
    // The body is pulled after this coroutine has returned, so the reader is moved into the
    // response instead of being referred to in `answer`, which ends with the frame.
    response.body = http::ChunkStream{std::move(answer->next)};
    co_return response;
}

}  // namespace

// Expects a request already checked against kGenerate: `file_path` must be a string, because
// reading any other type as one throws. The add-on must be running before the path is even looked
// up.
asio::awaitable<ApiResult<json>> generate_whisper_subtitles(const state::AppState& state,
                                                           std::optional<boost::asio::ip::tcp::endpoint> peer,
                                                           json request) {
    const auto& addons = *state->addon_seam;
    if (!addons.addon_presence(kWhisper).running)
        co_return std::unexpected(ApiError::service_unavailable(std::string(kNotRunning)));
    CO_TRY(video, co_await state::client_video_path(state, peer, request["file_path"].get<std::string>()));
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be examined is
    // answered as not found, like a missing one.
    if (!fs::is_regular_file(video, ec)) co_return std::unexpected(ApiError::not_found("Video file not found"));
    const std::string stream_id = util::new_uuid_v4();
    CO_TRY(config, co_await read_section(state, "whisper"));

    json upstream{{"file_path", video.string()}, {"stream_id", stream_id}, {"config", std::move(config)}};
    // Optional fields the client left out are omitted rather than sent as null, so the add-on can
    // tell the two apart.
    for (const char* key : {"image_id", "language", "task"})
        if (request.contains(key)) upstream[key] = request[key];
    if (request.contains("start_position")) {
        const double start = request["start_position"].get<double>();
        // JSON has no form for infinity or NaN, so such a start is sent as null, while 12.5 goes
        // through as 12.5.
        upstream["start_position"] = std::isfinite(start) ? json(start) : json(nullptr);
    }
    // Looked up only now, after the awaits above, during which the add-on may have stopped.
    auto base = addons.addon_base_url(kWhisper);
    if (!base) co_return std::unexpected(ApiError::service_unavailable(std::string(kNotRunning)));
    auto answer =
        co_await services::task_queue::post_json(trimmed_base(*base), "/whisper/generate", util::to_compact(upstream),
                                                 kAddonLimit, addons.addon_headers(kWhisper));
    if (!answer)
        co_return std::unexpected(ApiError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", answer.error())));
    // Parsed before the status is tested, because a refusal carries its reason in the JSON body. A
    // refusal that is not JSON is therefore reported as an invalid response.
    auto parsed = util::parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(ApiError::internal(fmt::format("Invalid response from whisper addon: {}", parsed.error())));
    if (!answer->success()) co_return std::unexpected(ApiError::internal(refusal_detail(*parsed, "Unknown whisper addon error")));
    // An answer that is not an object is replaced by an empty one, so the keys below can be set.
    // They overwrite any the add-on sent under the same names.
    json result = parsed->is_object() ? std::move(*parsed) : json::object();
    result["stream_id"] = stream_id;
    // These paths must match the templates in register_subtitle_routes. A UUID holds only hex
    // digits and hyphens, so it needs no encoding.
    result["vtt_url"] = fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", stream_id);
    result["events_url"] = fmt::format("/api/settings/whisper/events/{}", stream_id);
    co_return result;
}

// The strings and the body are taken by value so the coroutine owns them across its suspensions;
// `state` is a reference and must outlive the call.
asio::awaitable<ApiResult<json>> post_addon_json(const state::AppState& state, std::string addon_id, std::string path,
                                                 json body, std::optional<std::string> route_family) {
    const auto& addons = *state->addon_seam;
    auto base = addons.addon_base_url(addon_id);
    if (!base)
        co_return std::unexpected(ApiError::service_unavailable(
            fmt::format("Addon '{}' is not running. Install and start it first.", addon_id)));
    auto answer = co_await services::task_queue::post_json(trimmed_base(*base), path, util::to_compact(body),
                                                           kAddonLimit, addons.addon_headers(addon_id));
    if (!answer)
        co_return std::unexpected(ApiError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", addon_id, answer.error())));
    auto parsed = util::parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(ApiError::internal(fmt::format("Invalid response from addon '{}': {}", addon_id, parsed.error())));
    if (!answer->success()) co_return std::unexpected(ApiError::internal(refusal_detail(*parsed, "Unknown sidecar error")));
    if (route_family && parsed->is_object()) {
        auto url = parsed->find("stream_url");
        if (url != parsed->end() && url->is_string()) {
            // This view and the pieces cut from it point into the string held by `url`, so that
            // string must not change until the new path has been built.
            std::string_view rest = url->get_ref<const std::string&>();
            while (rest.starts_with('/')) rest.remove_prefix(1);
            std::vector<std::string_view> pieces;
            // Splits at each slash, and the last piece runs to the end. With family "svp",
            // "/stream/abc/a.ts" gives three pieces and becomes
            // "/api/settings/svp/stream/abc/a.ts"; "abc/a.ts" gives two and stays as it is.
            for (std::size_t at = 0;;) {
                auto slash = rest.find('/', at);
                pieces.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
                if (slash == std::string_view::npos) break;
                at = slash + 1;
            }
            if (pieces.size() > 2)
                *url = fmt::format("/api/settings/{}/stream/{}/{}", *route_family, pieces[pieces.size() - 2], pieces.back());
        }
    }
    co_return std::move(*parsed);
}

// The placeholder name `stream_id` must equal the one the handlers ask for, or they would work
// with an empty id.
void register_subtitle_routes(server::Router& router) {
    router.post("/api/settings/whisper/install", install_whisper_addon);
    router.post("/api/settings/whisper/generate", generate_subtitles);
    router.post("/api/settings/whisper/stop", stop_subtitle_generation);
    router.get("/api/settings/whisper/vtt/{stream_id}/subtitles.vtt", get_subtitle_vtt);
    router.get("/api/settings/whisper/events/{stream_id}", stream_subtitle_events);
}

}  // namespace mirrowdale::routes::settings
