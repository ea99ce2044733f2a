// The cast routes apart from starting a cast:
//   GET  /api/cast/devices                        the add-on's device list
//   POST /api/cast/devices/refresh                a fresh scan by the add-on
//   POST /api/cast/control {action, value}        pause, resume, seek or volume of the cast
//   POST /api/cast/stop                           stop the cast and release what it held
//   GET  /api/cast/status                         an event stream of the cast, every 2 seconds
//   GET  /api/cast-media/{media_id}/file/{name}   a cast file, or a file of its HLS or SVP stream
//
// The cast-media route needs no token (a device cannot carry one): the media id, random and
// valid only while its cast lasts, is what admits a request, and only from the local network.

#include <array>
#include <chrono>
#include <cmath>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes/cast/addon_calls.hpp"
#include "routes/cast/mod.hpp"
#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "server/event_stream.hpp"
#include "server/media_file.hpp"
#include "server/static_files.hpp"
#include "services/transcode/manager.hpp"
#include "services/transcode/stream_names.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/svp_stream_file.hpp"
#include "util/name_list.hpp"

namespace mirrowdale::routes::cast {

namespace {

using services::cast::CastSession;
using services::cast::CastSnapshot;

// Names the control route accepts. "play" and "resume" are forwarded as given and have the same
// effect on the cast record.
constexpr std::array<std::string_view, 5> kActions = {"play", "resume", "pause", "seek", "volume"};
// Added to the previous due time rather than to the moment an event was finished, so the ticks
// keep their spacing from the first event on.
constexpr std::chrono::seconds kStatusInterval{2};

// "value" may be any JSON kind or be left out. It is forwarded unread, and only a seek looks at it
// here, so a wrong kind is for the add-on to judge.
const util::Record kControl{"ControlRequest",
                            {{"action", FieldKind::String}, {"value", FieldKind::Any, Presence::Optional}}};

http::Response answer(util::ApiResult<json> result) { return server::json_result_response(std::move(result)); }

asio::awaitable<http::Response> list_cast_devices(http::Request&, state::AppState& state) {
    // A stopped add-on is an ordinary answer here, with an empty list and "addon_status" to tell
    // it by, whereas the refresh and control routes answer it with an error.
    if (!cast_addon_running(state)) co_return answer(json{{"addon_status", "not_running"}, {"devices", json::array()}});
    co_return answer(co_await cast_addon_get(state, "/devices"));
}

asio::awaitable<http::Response> refresh_cast_devices(http::Request&, state::AppState& state) {
    if (!cast_addon_running(state))
        co_return answer(std::unexpected(ApiError::service_unavailable(std::string(kNotRunning))));
    co_return answer(co_await cast_addon_post(state, "/devices/refresh", json::object()));
}

// The add-on acts first and the record follows only when it accepted the command. After a refusal
// or a failed call the record keeps its former status and position.
asio::awaitable<http::Response> cast_control(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kControl);
    if (!body) co_return std::move(body.error());
    if (!cast_addon_running(state))
        co_return answer(std::unexpected(ApiError::service_unavailable(std::string(kNotRunning))));
    const std::string action = (*body)["action"].get<std::string>();
    if (!util::is_one_of(action, kActions))
        co_return answer(std::unexpected(ApiError::bad_request(
            fmt::format("Invalid action '{}'. Must be one of: {}", action, util::joined_names(kActions)))));
    // A missing value becomes an explicit null, so the forwarded body has both keys for every
    // action.
    json value = body->contains("value") ? (*body)["value"] : json(nullptr);
    json forwarded{{"action", action}, {"value", value}};
    auto result = co_await cast_addon_post(state, "/control", std::move(forwarded));
    if (!result) co_return answer(std::move(result));
    // The record may have changed while the add-on was answering, so current_media is tested
    // inside the update and not before the call. A seek to 42.5 sets the position to 42.5, while a
    // seek with null or text leaves it alone. "volume" matches no branch because the record does
    // not follow the volume.
    cast_of(state).update([&](CastSnapshot& cast) {
        if (action == "play" || action == "resume")
            cast.status = "casting";
        else if (action == "pause")
            cast.status = "paused";
        else if (action == "seek" && cast.current_media && value.is_number())
            cast.current_media->position = value.get<double>();
    });
    co_return answer(std::move(result));
}

// Ends the cast on this side whatever the add-on says: its answer is dropped, and with the add-on
// stopped the call is left out. The reply is "idle" even when nothing was being cast, so repeating
// the request does no harm to a caller.
asio::awaitable<http::Response> cast_stop(http::Request&, state::AppState& state) {
    if (cast_addon_running(state)) (void)co_await cast_addon_post(state, "/stop", json::object());
    // Only the session handed back here is released. Without one there is no media or stream to
    // give up.
    if (auto session = end_current_cast(state)) co_await release_cast_session(state, std::move(*session));
    co_return answer(json{{"status", "idle"}, {"success", true}});
}

// JSON has no form for NaN or infinity, so such a position or duration goes out as null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Both objects start as null and stay so when the record has none, so a reader of the events finds
// the same three keys each time.
json snapshot_json(const CastSnapshot& cast) {
    json out{{"status", cast.status}, {"active_device", nullptr}, {"current_media", nullptr}};
    if (cast.active_device) {
        const auto& d = *cast.active_device;
        out["active_device"] = {{"id", d.id}, {"name", d.name}, {"device_type", d.device_type}, {"host", d.host}};
    }
    if (cast.current_media) {
        const auto& m = *cast.current_media;
        out["current_media"] = {{"image_id", m.image_id},
                                {"media_url", m.media_url},
                                {"transcode_stream_id", text_or_null(m.transcode_stream_id)},
                                {"svp_stream_id", text_or_null(m.svp_stream_id)},
                                {"position", finite_or_null(m.position)},
                                {"duration", finite_or_null(m.duration)}};
    }
    return out;
}

// Takes the add-on's live state into the record: its position, and its play state.  Answers the
// session an idle device ended, for the caller to release.
std::optional<CastSession> apply_live_status(const state::AppState& state, const json& live) {
    // An answer that is not an object carries no state to take over, and the record stays as it
    // is.
    if (!live.is_object()) return std::nullopt;
    // The position is taken before the status is looked at, so an answer with a missing or
    // non-text status still moves it. A position that is not a number, or one that arrives when no
    // media is recorded, is ignored.
    return cast_of(state).update([&](CastSnapshot& cast) -> std::optional<CastSession> {
        auto position = live.find("position");
        if (position != live.end() && position->is_number() && cast.current_media)
            cast.current_media->position = position->get<double>();
        auto status = live.find("status");
        if (status == live.end() || !status->is_string()) return std::nullopt;
        const auto& text = status->get_ref<const std::string&>();
        if (text == "paused")
            cast.status = "paused";
        else if (text == "playing" || text == "casting")
            cast.status = "casting";
        else if (text == "idle" || text == "stopped") {
            // Moving from an optional leaves it engaged, so the reset is what really empties
            // current_media. Because the session leaves the record here, a later pass that also
            // reads "idle" gets none and does not release it a second time.
            auto session = std::move(cast.current_media);
            cast.current_media.reset();
            cast.status = "idle";
            cast.active_device.reset();
            return session;
        }
        // Reached after "paused", "playing" and "casting", and also for any other text, which
        // leaves the status unchanged.
        return std::nullopt;
    });
}

// The event's own fields come from the record as it stood before the add-on was asked. If the
// record says "casting" and the live answer says "paused", this event carries status "casting"
// with the live answer beside it, and the next one starts from "paused". An idle record is
// reported without asking the add-on.
asio::awaitable<std::string> status_event(const state::AppState& state) {
    const CastSnapshot copy = cast_of(state).snapshot();
    json event = snapshot_json(copy);
    if (copy.status != "idle" && cast_addon_running(state)) {
        auto live = co_await cast_addon_get(state, "/status");
        if (!live) {
            event["live_status_error"] = "Failed to query live status from addon";
        } else {
            event["live"] = *live;
            if (auto ended = apply_live_status(state, *live)) co_await release_cast_session(state, std::move(*ended));
        }
    }
    // Asked again after the live query, since the add-on may have stopped while the coroutine was
    // waiting.
    event["addon_running"] = cast_addon_running(state);
    co_return server::sse_event_text(util::to_compact(event));
}

// The progress of one status connection. The state is held by value because chunks are still made
// after the handler that received the reference has returned. An empty "due" means that no event
// has been sent yet.
struct StatusTicks {
    state::AppState state;
    std::optional<std::chrono::steady_clock::time_point> due;
};

// One event per tick; ticks that fell due during a slow pass follow at once, none is skipped.
asio::awaitable<std::optional<std::string>> next_status_chunk(std::shared_ptr<StatusTicks> ticks) {
    // The first call is due at once, and each call moves "due" on by 2 s before building its
    // event. If the event due at 0 s takes until 5 s, those due at 2 s and 4 s follow without
    // waiting, and the one due at 6 s waits on the timer.
    const auto now = std::chrono::steady_clock::now();
    if (!ticks->due) {
        ticks->due = now;
    } else if (*ticks->due > now) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *ticks->due);
        co_await timer.async_wait(asio::use_awaitable);
    }
    *ticks->due += kStatusInterval;
    co_return co_await status_event(ticks->state);
}

asio::awaitable<http::Response> cast_status_events(http::Request&, state::AppState& state) {
    auto ticks = std::make_shared<StatusTicks>(StatusTicks{state, std::nullopt});
    http::Response response;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    // The lambda owns the ticks, and each call passes its own shared pointer into the coroutine,
    // so they stay alive while a chunk is suspended on the timer or the add-on.
    response.body = http::ChunkStream{[ticks] { return next_status_chunk(ticks); }};
    co_return response;
}

// A request without a known peer address is refused like a public one. Every zone other than
// Public is admitted.
bool from_local_network(const http::Request& request) {
    if (!request.peer) return false;
    return server::classify_client_zone(request.peer->address()) != server::ClientZone::Public;
}

// The file a cast media id and name stand for, or the refusal.
util::ApiResult<fs::path> cast_media_file(const state::AppState& state, std::string_view media_id,
                                          std::string_view filename) {
    auto media = cast_of(state).media().lookup(media_id);
    if (!media) return std::unexpected(ApiError::not_found("Media not found"));
    if (media->transcode_stream_id) {
        // The transcode may have lost its output folder while the media id is still registered.
        // That is answered just like an unknown id.
        auto folder = state->transcodes->output_dir(*media->transcode_stream_id);
        if (!folder) return std::unexpected(ApiError::not_found("Media not found"));
        // The name is about to be joined to the folder, so it must be a single file name that
        // cannot lead out of it.
        if (!services::transcode::is_plain_file_name(filename))
            return std::unexpected(ApiError::not_found("File not found on disk"));
        return *folder / filename;
    }
    // For a cast file the requested name plays no part: the registered path is served whatever the
    // URL ends in. An offline drive is told apart from a missing file, so the caller can see that
    // the file may come back.
    switch (services::classify_missing_path(media->file.string())) {
        case services::PathAvailability::DriveOffline:
            return std::unexpected(ApiError::service_unavailable("Drive is offline"));
        case services::PathAvailability::Missing:
            return std::unexpected(ApiError::not_found("File not found on disk"));
        default:
            return media->file;
    }
}

asio::awaitable<http::Response> serve_cast_media(http::Request& request, state::AppState& state) {
    auto media_id = server::path_text(request, "media_id");
    if (!media_id) co_return std::move(media_id.error());
    auto filename = server::path_text(request, "filename");
    if (!filename) co_return std::move(filename.error());
    // Comes before any lookup, so a client outside the local network gets the same refusal for a
    // valid and an unknown id.
    if (!from_local_network(request))
        co_return server::api_error_response(ApiError::forbidden("Cast media is only served on the local network"));
    // An interpolated stream lives in the SVP add-on: its playlist and segments are fetched there.
    if (auto media = cast_of(state).media().lookup(*media_id); media && media->svp_stream_id) {
        // cast_media_file has no case for SVP streams, so such media must be answered inside this
        // branch. The rule for names is the same as for transcodes.
        if (!services::transcode::is_plain_file_name(*filename))
            co_return server::api_error_response(ApiError::not_found("File not found on disk"));
        co_return co_await state::svp_stream_file_response(state, *media->svp_stream_id, std::string(*filename));
    }
    // Path checks can stall on a slow drive, so they run off the coroutine's thread, with copies
    // of the state, id and name. The id is looked up anew there, so a cast that ended in between
    // gives "Media not found".
    auto work = [state, id = *media_id, name = *filename] { return cast_media_file(state, id, name); };
    auto file = co_await util::blocking(std::move(work));
    // Two layers of result: the outer one fails when the blocking job itself failed, the inner one
    // holds the refusal from cast_media_file.
    if (!file) co_return server::api_error_response(ApiError::internal(std::move(file.error())));
    if (!*file) co_return server::api_error_response(std::move(file->error()));
    std::error_code ec;
    // With the error code a failed query counts as "not a regular file" instead of throwing. This
    // also catches directories and stream files that are not in the folder, which the transcode
    // branch does not check.
    if (!fs::is_regular_file(**file, ec))
        co_return server::api_error_response(ApiError::not_found("File not found on disk"));
    auto response = co_await server::serve_file(**file, request);
    // Only answers that carry the file, whole or in part, get the media type. Others keep the
    // headers serve_file gave them.
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(server::media_content_type(**file)));
    // A media id is valid only while its cast lasts, so no cache should keep the content beyond
    // it.
    response.headers.set("cache-control", "no-store");
    co_return response;
}

}  // namespace

// The names in braces must match those serve_cast_media passes to path_text.
void register_cast_session_routes(server::Router& router) {
    router.get("/api/cast/devices", list_cast_devices);
    router.post("/api/cast/devices/refresh", refresh_cast_devices);
    router.post("/api/cast/control", cast_control);
    router.post("/api/cast/stop", cast_stop);
    router.get("/api/cast/status", cast_status_events);
    router.get("/api/cast-media/{media_id}/file/{filename}", serve_cast_media);
}

}  // namespace mirrowdale::routes::cast
