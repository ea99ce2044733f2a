// The interpolation add-on's routes under /api/settings:
//   POST /api/settings/svp/play                          start an interpolated HLS stream
//   POST /api/settings/svp/stop                          stop every stream and session
//   GET  /api/settings/svp/stream/{stream_id}/{filename} a file of a running stream
//   any  /api/settings/svp/sessions[/{*path}]            the processing-session protocol
//   POST /api/settings/optical-flow/stop                 stop every transcode stream
//
// These routes add what only the desktop may decide: the order of transitions (the gate), the
// stored interpolation settings, the filter graph (only the one the Manager bridge captured, never
// a client's) and which files may be played (those under a watched directory the client may see;
// the add-on gets the resolved path).  The session pass-through reaches nothing but the add-on's
// session routes: every segment of the client's path is checked and percent-encoded on its own.

#include "routes/settings/mod.hpp"

#include <array>
#include <cstdint>

#include "routes/settings/route_support.hpp"
#include "routes/settings/subtitles.hpp"
#include "server/extract.hpp"
#include "services/addons/loopback_client.hpp"
#include "state/addon_seam.hpp"
#include "state/media_tools.hpp"
#include "state/svp_graph_source.hpp"
#include "state/svp_stream_file.hpp"
#include "state/svp_transition_gate.hpp"
#include "state/transcode_seam.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::settings {

namespace {

// Doubles as the add-on's id at the seam and as the name of the settings section that play merges
// from, so changing it moves both.
constexpr std::string_view kSvp = "svp";
// Play gives this answer at three points: when the gate refuses a ticket, after waiting for the
// add-on to start, and after the add-on has answered.
constexpr std::string_view kSuperseded = "SVP start was superseded";
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";

// Settings copied into a start request that does not name them, in this order.
constexpr std::array<std::string_view, 10> kMergedSettings{
    "target_fps",          "preset",       "use_nvof",       "shader",        "artifact_masking",
    "frame_interpolation", "custom_super", "custom_analyse", "custom_smooth", "target_bitrate"};

http::Response error_response(ApiError error) { return server::api_error_response(std::move(error)); }

// {"success": true, "message": ...}, built outside the coroutines (src/README.md, "Coroutines
// and g++ 12").
http::Response success_answer(std::string message) {
    return server::json_result_response(json{{"success", true}, {"message", std::move(message)}});
}

// This is the whole body of a stop. Play puts the same `transition_id` member into its larger body
// instead, so the add-on reads the ticket under one name for both.
json ticket_body(std::uint64_t ticket) { return json{{"transition_id", ticket}}; }

// The four members of the bridge's active graph, and nothing else it may hold.
json graph_object(const json& graph) {
    // A member the bridge left out gets the default given here. The default of `revision` is
    // itself a json value, so a revision of whatever type passes through unchanged, while the
    // other three are read as strings.
    return json{{"kind", graph.value("kind", "manager_snapshot")},
                {"revision", graph.value("revision", json(0))},
                {"snapshot_path", graph.value("snapshot_path", "")},
                {"snapshot_sha256", graph.value("snapshot_sha256", "")}};
}

// The body's `client_transition_id`: nothing when absent, an error when it is no positive
// unsigned integer.
std::expected<std::optional<std::uint64_t>, ApiError> client_transition_id(const json& body) {
    // A body that is no object counts as one without an id. Only stop depends on this, since play
    // refuses such a body before it asks.
    if (!body.is_object()) return std::nullopt;
    auto found = body.find("client_transition_id");
    if (found == body.end()) return std::nullopt;
    // The parser stores a non-negative whole number as unsigned, so 7 is accepted while 0, -7,
    // 7.0, "7" and null are all refused. An id that is present but wrong is an error and is not
    // treated as absent.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() == 0)
        return std::unexpected(ApiError::bad_request("client_transition_id must be a positive integer"));
    return found->get<std::uint64_t>();
}

// Presence is asked first, so a running add-on costs no start. Otherwise the coroutine may be
// suspended for as long as the start takes, and whatever the caller read beforehand can be out of
// date by then, which is why play looks at the gate again afterwards.
asio::awaitable<std::expected<void, ApiError>> ensure_addon_running(const state::AppState& state) {
    if (state->addon_seam->addon_presence(kSvp).running) co_return std::expected<void, ApiError>{};
    auto started = co_await state->addon_seam->start_addon(std::string(kSvp));
    if (!started) co_return std::unexpected(ApiError::service_unavailable(started.error()));
    co_return std::expected<void, ApiError>{};
}

// The session routes accept any method, so its text comes from the client. Only letters, digits
// and the listed marks pass; a space or a line break, which would end the method early in a
// request line, is refused.
bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    // The loop variable is unsigned because std::isalnum is undefined for the negative values a
    // plain char can hold.
    for (unsigned char c : method)
        if (!(std::isalnum(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// "/a/b" from the router's decoded remainder, each segment encoded on its own; nothing for an
// empty, "." or ".." segment, which could lead the request out of the session routes.
std::optional<std::string> encoded_segments(std::string_view rest) {
    // "a/b" gives "/a/b", while "", "a//b" and "a/" give nothing, because each contains an empty
    // piece. After a trailing slash `at` equals the length of `rest`, which substr still accepts,
    // and the empty piece is then refused.
    std::string out;
    for (std::size_t at = 0;;) {
        auto slash = rest.find('/', at);
        auto piece = rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        out += '/';
        out += util::percent_encode(piece);
        if (slash == std::string_view::npos) return out;
        at = slash + 1;
    }
}

// Both session handlers end here. `state` and `client` are references that are still read after
// the first suspension, so they must outlive this coroutine; the callers ensure that by awaiting
// it in place. The method, path and body are taken by value and moved into the outgoing request.
asio::awaitable<http::Response> forward_svp_session_request(const state::AppState& state, std::string method,
                                                            std::string addon_path, const http::Request& client,
                                                            std::string body) {
    if (auto running = co_await ensure_addon_running(state); !running)
        co_return error_response(std::move(running.error()));
    // Asked again after the start because the add-on's address is a separate lookup that can still
    // come back empty, and there is nowhere to send the request without it.
    auto base = state->addon_seam->addon_base_url(kSvp);
    if (!base) co_return error_response(ApiError::service_unavailable("SVP addon is not running"));
    if (!is_method_token(method))
        co_return error_response(ApiError::bad_request(fmt::format("Invalid request method: {}", method)));
    services::addons::LoopbackRequest out;
    out.method = std::move(method);
    out.base_url = std::move(*base);
    out.target = std::move(addon_path);
    // The query is passed on exactly as the client wrote it, unlike the path, whose segments
    // proxy_svp_session_path has already checked and encoded.
    if (client.has_query) out.target += "?" + client.raw_query;
    // The outgoing request is built from scratch and copies none of the client's headers. A body
    // is labelled as JSON whatever the client called it, and an empty one gets no content type.
    if (!body.empty()) {
        out.headers.emplace_back("content-type", "application/json");
        out.body = std::move(body);
    }
    auto answer = co_await services::addons::loopback_request(std::move(out));
    if (!answer) {
        // The prefix "body: " marks a failure that came while reading the answer, and it is six
        // characters long, so substr(6) leaves just the reason. That case becomes an internal
        // error, and every other failure is reported as the add-on being unreachable.
        if (answer.error().starts_with("body: "))
            co_return error_response(
                ApiError::internal(fmt::format("Failed to read SVP response: {}", answer.error().substr(6))));
        co_return error_response(
            ApiError::service_unavailable(fmt::format("Failed to reach SVP addon: {}", answer.error())));
    }
    // Only the status, the body and a filtered content type are taken over from the add-on. Its
    // other headers are dropped, and the cache rule is set here, so the add-on cannot choose it.
    http::Response response;
    response.status = answer->status;
    response.headers.set("content-type", services::addons::safe_content_type(*answer));
    response.headers.set("cache-control", std::string(kNoCache));
    response.body = std::move(answer->body);
    co_return response;
}

std::string request_body(const http::Request& request) { return request.body.bytes; }

// The client's file as the add-on may see it: inside a watched directory the client may see,
// resolved.
asio::awaitable<ApiResult<std::string>> checked_file(const state::AppState& state, const http::Request& request,
                                                     const json& body) {
    auto path = body.find("file_path");
    if (path == body.end() || !path->is_string())
        co_return std::unexpected(ApiError::bad_request("file_path is required"));
    // On failure CO_TRY ends the coroutine with the lookup's own error, so the client sees that
    // status and message.
    CO_TRY(resolved, co_await state::client_media_path(state, request.peer, path->get<std::string>()));
    co_return resolved.string();
}

// The order matters: the body, the client's id and the file are checked before the gate is asked,
// so a request refused for its content takes no ticket and disturbs no other transition. After
// that each long wait is followed by a look at the gate, because another request may have been
// admitted meanwhile.
asio::awaitable<http::Response> play_svp_stream(http::Request& request, state::AppState& state) {
    auto parsed = server::read_json_value(request);
    if (!parsed) co_return std::move(parsed.error());
    json body = std::move(*parsed);
    if (!body.is_object()) co_return error_response(ApiError::bad_request("SVP play request must be an object"));
    auto client_id = client_transition_id(body);
    if (!client_id) co_return error_response(std::move(client_id.error()));
    // The add-on is given the gate's own ticket as `transition_id`, so the client's number is
    // removed once it has been read.
    body.erase("client_transition_id");
    auto file = co_await checked_file(state, request, body);
    if (!file) co_return error_response(std::move(file.error()));
    body["file_path"] = *file;

    auto& gate = *state->svp_transition_gate;
    auto ticket = gate.admit(*client_id);
    if (!ticket) co_return error_response(ApiError::service_unavailable(std::string(kSuperseded)));
    body["transition_id"] = *ticket;
    if (auto running = co_await ensure_addon_running(state); !running)
        co_return error_response(std::move(running.error()));
    // If a newer play or stop was admitted while the add-on was starting, this one ends before the
    // add-on is asked to play anything.
    if (gate.current() != *ticket) co_return error_response(ApiError::service_unavailable(std::string(kSuperseded)));

    // A section that cannot be read, or is no object, is not an error here: the request goes out
    // with just what the client sent.
    auto section = co_await read_section(state, std::string(kSvp));
    if (section && section->is_object())
        for (auto key : kMergedSettings) {
            auto stored = section->find(std::string(key));
            // The client's value wins whenever the key is present, even when it is null. With a
            // stored `target_fps` of 60, a body without that key is sent 60, and a body naming 48
            // keeps 48.
            if (!body.contains(key) && stored != section->end()) body[std::string(key)] = *stored;
        }
    auto answer = co_await post_addon_json(state, std::string(kSvp), "/svp/play", std::move(body), std::string(kSvp));
    if (!answer) co_return error_response(std::move(answer.error()));
    // A start overtaken while the add-on was working is answered as superseded even if the add-on
    // reported success, so the client does not pick up a stream that a newer transition has
    // replaced.
    if (gate.current() != *ticket) co_return error_response(ApiError::service_unavailable(std::string(kSuperseded)));
    co_return server::json_result_response(std::move(*answer));
}

asio::awaitable<http::Response> stop_svp_streams(http::Request& request, state::AppState& state) {
    std::optional<std::uint64_t> client_id;
    // The body is read only when a content type is sent, so a bare POST is a valid stop without a
    // client id.
    if (request.headers.contains("content-type")) {
        auto parsed = server::read_json_value(request);
        if (!parsed) co_return std::move(parsed.error());
        auto id = client_transition_id(*parsed);
        if (!id) co_return error_response(std::move(id.error()));
        client_id = *id;
    }
    auto ticket = state->svp_transition_gate->admit(client_id);
    // Losing to a newer transition counts as success for a stop, whereas play reports the same
    // refusal as an error.
    if (!ticket) co_return success_answer("A newer SVP transition already completed this cleanup");
    // Tested only after the ticket is taken, so a play still waiting for the add-on to start can
    // find that the gate has moved on, even though there is nothing to stop yet.
    if (!state->addon_seam->addon_presence(kSvp).running)
        co_return success_answer("SVP addon is not running; nothing to stop");
    auto answer =
        co_await post_addon_json(state, std::string(kSvp), "/svp/stop", ticket_body(*ticket), std::string(kSvp));
    // The add-on's own refusal of an outdated stop is recognised by its text: an internal error
    // containing "supersede", which also matches "superseded". It is answered as success with that
    // text, and other errors go out as errors.
    if (!answer && answer.error().kind == util::ApiErrorKind::Internal &&
        answer.error().message.find("supersede") != std::string::npos)
        co_return success_answer(answer.error().message);
    co_return server::json_result_response(std::move(answer));
}

asio::awaitable<http::Response> proxy_svp_stream_file(http::Request& request, state::AppState& state) {
    co_return co_await state::svp_stream_file_response(state, std::string(request.param("stream_id").value_or("")),
                                                       std::string(request.param("filename").value_or("")));
}

// Only a POST opens a session and gets the graph and the resolved file. Other methods on the bare
// path are forwarded with their body untouched.
asio::awaitable<http::Response> open_svp_session(http::Request& request, state::AppState& state) {
    if (request.method != "POST")
        co_return co_await forward_svp_session_request(state, request.method, "/svp/sessions", request,
                                                       request_body(request));
    auto parsed = util::parse_json(request.body.bytes);
    if (!parsed)
        co_return error_response(ApiError::bad_request(fmt::format("Invalid session request: {}", parsed.error())));
    json body = std::move(*parsed);
    // The graph is copied early, but its absence is reported only after the body checks, so a
    // malformed request gets its own error even when no graph is installed.
    auto graph = state->svp_graph_seam->active_svp_graph();
    if (!body.is_object()) co_return error_response(ApiError::bad_request("Session request must be an object"));
    // The test is for the key alone, so even a null `graph` is refused.
    if (body.contains("graph"))
        co_return error_response(ApiError::bad_request("SVP graph selection is owned by the desktop Manager bridge"));
    if (!body.contains("file_path") || !body["file_path"].is_string())
        co_return error_response(ApiError::bad_request("file_path is required"));
    if (!graph) co_return error_response(ApiError::service_unavailable("No trusted SVP Manager graph is available"));
    body["graph"] = graph_object(*graph);
    auto file = co_await checked_file(state, request, body);
    if (!file) co_return error_response(std::move(file.error()));
    body["file_path"] = *file;
    // The add-on receives the body written out again from the checked object, not the client's
    // bytes, so the graph and path it reads are the ones set above.
    co_return co_await forward_svp_session_request(state, "POST", "/svp/sessions", request, util::to_compact(body));
}

asio::awaitable<http::Response> proxy_svp_session_path(http::Request& request, state::AppState& state) {
    // A missing parameter becomes an empty string, which encoded_segments refuses, so this handler
    // never reaches the bare sessions path.
    auto path = encoded_segments(request.param("path").value_or(""));
    if (!path) co_return error_response(ApiError::bad_request("Invalid SVP session path"));
    co_return co_await forward_svp_session_request(state, request.method, "/svp/sessions" + *path, request,
                                                   request_body(request));
}

// This goes to the transcode seam alone; it neither calls the add-on nor takes a ticket from the
// gate.
asio::awaitable<http::Response> stop_optical_flow(http::Request&, state::AppState& state) {
    state->transcode_seam->stop_all_transcode_streams();
    co_return success_answer("All interpolated streams stopped");
}

}  // namespace

void register_svp_routes(server::Router& router) {
    router.post("/api/settings/svp/play", play_svp_stream);
    router.post("/api/settings/svp/stop", stop_svp_streams);
    router.get("/api/settings/svp/stream/{stream_id}/{filename}", proxy_svp_stream_file);
    router.any("/api/settings/svp/sessions", open_svp_session);
    router.any("/api/settings/svp/sessions/{*path}", proxy_svp_session_path);
    router.post("/api/settings/optical-flow/stop", stop_optical_flow);
}

}  // namespace mirrowdale::routes::settings
