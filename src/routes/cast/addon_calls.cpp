/*
 * Sends the cast routes' requests to the cast add-on and releases what a cast holds. GET and POST
 * both go through `call_addon`, which looks up the endpoint, makes the loopback request and turns
 * a missing endpoint, a failed exchange, a refusal or unreadable JSON into an ApiError. To end a
 * cast, `end_current_cast` takes the session out of the shared record, and `release_cast_session`
 * frees the media and streams of the session it is given.
 */
#include "routes/cast/addon_calls.hpp"

#include "routes/cast/svp_cast.hpp"
#include "routes/prelude.hpp"
#include "server/local_ip.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/cast/addon_link.hpp"
#include "services/transcode/manager.hpp"

namespace mirrowdale::routes::cast {

namespace {

// The body first runs when awaited, so `state` must still be alive then; the other arguments are
// held by value in the coroutine.
asio::awaitable<util::ApiResult<json>> call_addon(const state::AppState& state, std::string method, std::string path,
                                                  std::optional<json> body) {
    auto endpoint = cast_addon_endpoint(state);
    if (!endpoint) co_return std::unexpected(ApiError::service_unavailable(std::string(kNotRunning)));
    services::addons::LoopbackRequest request;
    request.method = std::move(method);
    request.base_url = std::move(endpoint->base_url);
    request.target = std::move(path);
    request.headers = std::move(endpoint->headers);
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        request.body = util::to_compact(*body);
    }
    auto answer = co_await services::addons::loopback_request(std::move(request));
    if (!answer)
        co_return std::unexpected(
            ApiError::service_unavailable(fmt::format("Failed to reach cast addon: {}", answer.error())));
    // The status is tested before the parse, so a refusal with a plain-text body is reported by
    // its status and not as invalid JSON.
    if (!answer->success()) co_return std::unexpected(addon_refusal(answer->status, answer->body));
    auto parsed = util::parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(ApiError::internal(fmt::format("Invalid JSON from cast addon: {}", parsed.error())));
    co_return std::move(*parsed);
}

}  // namespace

std::optional<services::cast::CastAddonEndpoint> cast_addon_endpoint(const state::AppState& state) {
    auto locator = cast_of(state).addon_locator();
    // The manager is asked only when no locator is set; a set locator that finds nothing means
    // "not running".
    if (!locator) locator = services::cast::addon_manager_locator(state->addons);
    return locator();
}

std::optional<std::string> cast_lan_ip(const state::AppState& state) {
    auto finder = cast_of(state).lan_address_finder();
    // A set finder has the last word: when it finds no address, detection is not tried.
    return finder ? finder() : server::detect_local_ip();
}

bool cast_addon_running(const state::AppState& state) { return cast_addon_endpoint(state).has_value(); }

asio::awaitable<util::ApiResult<json>> cast_addon_get(const state::AppState& state, std::string path) {
    return call_addon(state, "GET", std::move(path), std::nullopt);
}

asio::awaitable<util::ApiResult<json>> cast_addon_post(const state::AppState& state, std::string path, json body) {
    return call_addon(state, "POST", std::move(path), std::move(body));
}

// A body that is not a JSON object, or whose `detail` is missing, empty or not text, leaves the
// default message, such as "Cast addon answered 502". A 409 with a `detail` becomes a bad request
// carrying that text.
ApiError addon_refusal(unsigned status, std::string_view body) {
    std::string detail = fmt::format("Cast addon answered {}", status);
    auto parsed = util::parse_json(body);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            detail = it->get<std::string>();
    }
    switch (status) {
        // 401 and 403 would read as the client's own credential failing: they stay internal.
        case 404:
            return ApiError::not_found(std::move(detail));
        case 429:
            return ApiError::too_many_requests(std::move(detail));
        case 503:
            return ApiError::service_unavailable(std::move(detail));
        default:
            break;
    }
    if (status >= 400 && status < 500) return ApiError::bad_request(std::move(detail));
    return ApiError::internal(std::move(detail));
}

void unregister_cast_media(const state::AppState& state, std::string_view media_url) {
    if (auto id = services::cast::cast_media_id(media_url)) cast_of(state).media().unregister(*id);
}

// `session` is taken by value so that it lives in the coroutine across the wait. A stream step is
// skipped when the session has no such stream id.
asio::awaitable<void> release_cast_session(const state::AppState& state, services::cast::CastSession session) {
    unregister_cast_media(state, session.media_url);
    if (session.transcode_stream_id) state->transcodes->stop_transcode_stream(*session.transcode_stream_id);
    if (session.svp_stream_id) co_await stop_svp_cast_stream(state, session.svp_transition);
}

std::optional<services::cast::CastSession> end_current_cast(const state::AppState& state) {
    return cast_of(state).update([](services::cast::CastSnapshot& cast) {
        auto taken = std::move(cast.current_media);
        // Moving from an optional leaves it engaged, so without this reset the record would still
        // hold a hollow session and a second call would return it.
        cast.current_media.reset();
        cast.status = "idle";
        cast.active_device.reset();
        return taken;
    });
}

}  // namespace mirrowdale::routes::cast
