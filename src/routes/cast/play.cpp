// POST /api/cast/play {image_id, directory_id, device_id, file_path}
//
// Starts one library video on a device the cast add-on found.  The device fetches the media
// itself over the local network, from a cast-media URL on this host's LAN address: for a
// Chromecast first an interpolated HLS stream of the SVP add-on (while it runs and SVP is enabled),
// else the file itself (also for every DLNA renderer) when it passes the direct-play check, else
// an HLS transcode of it.  The file must lie in a watched directory this client may see, and what
// is served is its resolved path.
//
// Plays run one at a time.  A play first releases the previous cast's media; when the add-on
// refuses or cannot be reached, it releases what it made itself and the cast record stays as
// it was.

#include <cmath>

#include "routes/cast/addon_calls.hpp"
#include "routes/cast/direct_play.hpp"
#include "routes/cast/mod.hpp"
#include "routes/cast/svp_cast.hpp"
#include "routes/prelude.hpp"
#include "server/media_file.hpp"
#include "services/transcode/manager.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/media_tools.hpp"
#include "util/log.hpp"

namespace mirrowdale::routes::cast {

namespace {

using services::cast::CastSession;
using services::cast::CastSnapshot;

const util::Record kPlay{"PlayRequest",
                         {{"image_id", FieldKind::Integer},
                          {"directory_id", FieldKind::Integer, Presence::Optional},
                          {"device_id", FieldKind::String},
                          {"file_path", FieldKind::String}}};

// How the device will receive the video.
struct Delivery {
    std::string media_url;
    std::string content_type;
    std::optional<std::string> transcode_stream_id;
    std::optional<std::string> svp_stream_id;
    std::uint64_t svp_transition = 0;
    std::optional<double> duration;
};

// The resolved file, or why it cannot be cast.  The watched-directory check comes first, so that
// the missing-file answers only ever speak of paths this client may see.
asio::awaitable<ApiResult<fs::path>> castable_file(const state::AppState& state, const http::Request& request,
                                                   std::string file_path) {
    auto resolved = co_await state::client_media_path(state, request.peer, file_path);
    if (resolved || resolved.error().kind != util::ApiErrorKind::BadRequest) co_return resolved;
    auto classify = [file_path] { return services::classify_missing_path(file_path); };
    auto availability = co_await util::blocking(std::move(classify));
    if (availability && *availability == services::PathAvailability::DriveOffline)
        co_return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    if (availability && *availability == services::PathAvailability::Missing)
        co_return std::unexpected(ApiError::not_found("File not found on disk"));
    co_return resolved;
}

std::string url_on(const std::string& lan_ip, std::uint16_t port, std::string_view media_id, std::string_view name) {
    return fmt::format("http://{}:{}/api/cast-media/{}/file/{}", lan_ip, port, media_id, name);
}

Delivery deliver_file(const state::AppState& state, const fs::path& file, const std::string& lan_ip,
                      std::uint16_t port) {
    const std::string extension = file.extension().string();
    const std::string id = cast_of(state).media().register_file(file);
    Delivery delivery;
    delivery.media_url = url_on(lan_ip, port, id, "media" + (extension.size() > 1 ? extension : std::string(".mp4")));
    delivery.content_type = extension.size() > 1 ? server::media_content_type(file) : "application/octet-stream";
    return delivery;
}

asio::awaitable<ApiResult<Delivery>> deliver_for_chromecast(const state::AppState& state, const fs::path& file,
                                                            const std::string& lan_ip, std::uint16_t port) {
    if (auto svp = co_await svp_cast_attempt(state, file.string())) {
        const std::string id = cast_of(state).media().register_svp_stream(svp->stream_id);
        Delivery delivery;
        delivery.media_url = url_on(lan_ip, port, id, svp->playlist);
        delivery.content_type = "application/x-mpegURL";
        delivery.svp_stream_id = svp->stream_id;
        delivery.svp_transition = svp->transition;
        delivery.duration = svp->duration;
        co_return delivery;
    }
    auto reason = co_await chromecast_direct_play_check(file.string());
    if (!reason) co_return deliver_file(state, file, lan_ip, port);
    util::log::info(kLogTarget, "[Cast] Transcoding for Chromecast direct-play compatibility: {} ({})", file.string(),
                    *reason);
    services::transcode::TranscodeOptions options{"720p", "5M", false};
    auto started = co_await state->transcodes->start_hls_transcode(file, 0.0, std::move(options), true);
    if (!started)
        co_return std::unexpected(
            ApiError::internal(fmt::format("Failed to transcode for Chromecast: {}", started.error())));
    // The playlist names its segments relatively, so they are fetched under the same media id.
    const std::string playlist = started->stream_url.substr(started->stream_url.rfind('/') + 1);
    const std::string id = cast_of(state).media().register_stream(started->stream_id);
    Delivery delivery;
    delivery.media_url = url_on(lan_ip, port, id, playlist);
    delivery.content_type = "application/x-mpegURL";
    delivery.transcode_stream_id = started->stream_id;
    delivery.duration = started->duration;
    co_return delivery;
}

std::string text_or(const json& answer, std::string_view key, std::string fallback) {
    if (!answer.is_object()) return fallback;
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

asio::awaitable<http::Response> cast_play(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kPlay);
    if (!body) co_return std::move(body.error());
    const std::int64_t image_id = (*body)["image_id"].get<std::int64_t>();
    const std::string device_id = (*body)["device_id"].get<std::string>();
    const std::string file_path = (*body)["file_path"].get<std::string>();
    auto fail = [](ApiError error) { return server::api_error_response(std::move(error)); };

    if (!cast_addon_running(state)) co_return fail(ApiError::service_unavailable(std::string(kNotRunning)));
    auto file = co_await castable_file(state, request, file_path);
    if (!file) co_return fail(std::move(file.error()));
    auto lan_ip = cast_lan_ip(state);
    if (!lan_ip) co_return fail(ApiError::internal("Could not determine local IP address for casting"));
    const std::uint16_t port = state->bound_port.load() ? state->bound_port.load() : state->port;

    auto turn = co_await cast_of(state).play_turn();
    if (auto previous = cast_of(state).snapshot().current_media)
        co_await release_cast_session(state, std::move(*previous));

    Delivery delivery;
    if (is_chromecast_id(device_id)) {
        auto chosen = co_await deliver_for_chromecast(state, *file, *lan_ip, port);
        if (!chosen) co_return fail(std::move(chosen.error()));
        delivery = std::move(*chosen);
    } else {
        delivery = deliver_file(state, *file, *lan_ip, port);
    }

    json play{{"device_id", device_id},
              {"media_url", delivery.media_url},
              {"content_type", delivery.content_type},
              {"title", cast_title(image_id, file_path)},
              {"image_id", image_id}};
    auto answer = co_await cast_addon_post(state, "/play", std::move(play));
    if (!answer) {
        unregister_cast_media(state, delivery.media_url);
        if (delivery.transcode_stream_id) state->transcodes->stop_transcode_stream(*delivery.transcode_stream_id);
        if (delivery.svp_stream_id) co_await stop_svp_cast_stream(state, delivery.svp_transition);
        util::log::warn(kLogTarget, "[Cast] Play on {} failed: {}", device_id, answer.error().message);
        co_return fail(std::move(answer.error()));
    }
    double duration = delivery.duration.value_or(0.0);
    if (answer->is_object() && answer->contains("duration") && (*answer)["duration"].is_number())
        duration = (*answer)["duration"].get<double>();

    cast_of(state).update([&](CastSnapshot& cast) {
        cast.status = "casting";
        cast.active_device = services::cast::ActiveCastDevice{device_id, text_or(*answer, "device_name", device_id),
                                                              text_or(*answer, "device_type", "chromecast"),
                                                              text_or(*answer, "device_host", "")};
        cast.current_media = CastSession{.media_url = delivery.media_url,
                                         .transcode_stream_id = delivery.transcode_stream_id,
                                         .svp_stream_id = delivery.svp_stream_id,
                                         .image_id = image_id,
                                         .duration = duration,
                                         .svp_transition = delivery.svp_transition};
    });
    co_return server::json_result_response(json{{"duration", std::isfinite(duration) ? json(duration) : json(nullptr)},
                                                {"file_path", file_path},
                                                {"media_url", delivery.media_url},
                                                {"status", "casting"},
                                                {"success", true}});
}

}  // namespace

void register_cast_play_route(server::Router& router) { router.post("/api/cast/play", cast_play); }

}  // namespace mirrowdale::routes::cast
