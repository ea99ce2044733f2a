// The HLS transcode routes:
//   POST /api/settings/transcode/play {file_path, start_position, quality_preset, force_cfr}
//   POST /api/settings/transcode/stop
//   GET  /api/settings/transcode/stream/{stream_id}/{filename}   a playlist or segment file
//
// The video must lie in a watched directory the client may see, and the service gets its
// resolved path.  A stream file is named by one plain file name only, so no request reaches a
// file outside the stream's own output folder.

#include "routes/settings/mod.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include "routes/prelude.hpp"
#include "routes/settings/route_support.hpp"
#include "services/transcode/stream_names.hpp"
#include "state/media_tools.hpp"
#include "state/transcode_seam.hpp"

namespace mirrowdale::routes::settings {

namespace {

// Only `file_path` must be present. The defaults for the other three are chosen in
// start_transcode_playback.
const util::Record kPlay{"TranscodePlayRequest",
                         {{"file_path", FieldKind::String},
                          {"start_position", FieldKind::Number, Presence::Optional},
                          {"quality_preset", FieldKind::String, Presence::Optional},
                          {"force_cfr", FieldKind::Boolean, Presence::Optional}}};

// JSON has no spelling for NaN or infinity, so a duration that is not finite goes out as null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Runs from the cheapest refusal to the costly step: body shape, access to the path, existence of
// the file, presence of a service, and only then the start itself.
asio::awaitable<http::Response> start_transcode_playback(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kPlay);
    if (!body) co_return std::move(body.error());
    auto video = co_await state::client_video_path(state, request.peer, (*body)["file_path"].get<std::string>());
    if (!video) co_return server::api_error_response(std::move(video.error()));
    std::error_code ec;
    // With the error_code overload a filesystem error gives false instead of throwing, so an
    // unreadable path is answered as not found, like a missing one.
    if (!fs::is_regular_file(*video, ec))
        co_return server::api_error_response(ApiError::not_found("Video file not found"));
    const double start = body->contains("start_position") ? (*body)["start_position"].get<double>() : 0.0;
    // Constant frame rate is forced unless the client sends an explicit false.
    const bool force_cfr = body->contains("force_cfr") ? (*body)["force_cfr"].get<bool>() : true;
    // Left empty when the client names no preset, which leaves the choice to transcode_preset.
    std::optional<std::string> preset;
    if (body->contains("quality_preset")) preset = (*body)["quality_preset"].get<std::string>();

    auto service = state->transcode_seam->transcode_service();
    // Calling an empty std::function throws, so a service without a start function is turned into
    // an ordinary error first.
    if (!service->start)
        co_return server::api_error_response(
            ApiError::internal(fmt::format("Failed to start transcode: {}", state::kNoTranscodeService)));
    auto started = co_await service->start(*video, start, services::transcode::transcode_preset(preset), force_cfr);
    if (!started)
        co_return server::api_error_response(ApiError::internal(fmt::format("Failed to start transcode: {}", started.error())));
    co_return server::json_result_response(json{
        {"success", true},
        {"stream_id", started->stream_id},
        {"stream_url", started->stream_url},
        {"duration", finite_or_null(started->duration)},
        {"start_position", finite_or_null(started->start_position)},
        {"source_resolution", {{"width", started->width}, {"height", started->height}}},
        {"message", "Transcoding started"},
    });
}

asio::awaitable<http::Response> stop_transcode_playback(http::Request&, state::AppState& state) {
    state->transcode_seam->stop_all_transcode_streams();
    co_return server::json_result_response(json{{"success", true}, {"message", "All transcode streams stopped"}});
}

// The comparison is case-sensitive: "seg1.ts" is video/mp2t, while "seg1.TS" falls through to the
// generic binary type.
std::string_view content_type_of(std::string_view name) {
    if (name.size() > 4 && name.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
    if (name.ends_with(".mp4")) return "video/mp4";
    if (name.ends_with(".m4s")) return "video/iso.segment";
    if (name.ends_with(".ts")) return "video/mp2t";
    return "application/octet-stream";
}

// Finds the stream's folder, checks the name, then reads the whole file into memory on a blocking
// worker, so slow disk access does not hold up other requests.
asio::awaitable<http::Response> serve_transcode_file(http::Request& request, state::AppState& state) {
    auto stream_id = server::path_text(request, "stream_id");
    if (!stream_id) co_return std::move(stream_id.error());
    auto filename = server::path_text(request, "filename");
    if (!filename) co_return std::move(filename.error());
    auto service = state->transcode_seam->transcode_service();
    // An absent service and an unknown stream id both end as "Stream not found".
    auto folder = service->output_dir ? service->output_dir(*stream_id) : std::nullopt;
    if (!folder) co_return server::api_error_response(ApiError::not_found("Stream not found"));
    // This must come before the two are joined: with std::filesystem, an absolute right-hand path
    // replaces the folder altogether, and ".." would climb out of it.
    if (!services::transcode::is_plain_file_name(*filename))
        co_return server::api_error_response(ApiError::not_found("HLS file not found"));
    // The lambda owns its copy of the joined path, since it runs outside this coroutine.
    auto work = [file = *folder / *filename]() -> ApiResult<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return std::unexpected(ApiError::not_found("HLS file not found"));
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves the fail bit set and yields no bytes. This test
        // tells it apart from a file that is really empty, which is served with an empty body.
        if (!in.good() && !in.eof()) return std::unexpected(ApiError::internal("IO error: the file could not be read"));
        return bytes;
    };
    auto joined = co_await util::blocking(std::move(work));
    // There are two layers of failure. The outer one means the job itself did not complete and
    // becomes an internal error; the inner one is the job's own ApiError and keeps its status.
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    if (!*joined) co_return server::api_error_response(std::move(joined->error()));
    auto response = http::Response::text(200, std::move(**joined), std::string(content_type_of(*filename)));
    // An HLS playlist can be rewritten under the same name while its stream grows, so a cached
    // copy would hide new segments.
    response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
    response.headers.set("access-control-allow-origin", "*");
    co_return response;
}

}  // namespace

void register_transcode_routes(server::Router& router) {
    router.post("/api/settings/transcode/play", start_transcode_playback);
    router.post("/api/settings/transcode/stop", stop_transcode_playback);
    router.get("/api/settings/transcode/stream/{stream_id}/{filename}", serve_transcode_file);
}

}  // namespace mirrowdale::routes::settings
