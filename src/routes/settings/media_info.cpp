// POST /api/settings/video-info {file_path}: codec, size, duration, pixel format and frame rates
// of a video's first stream, with a variable-frame-rate verdict, from ffprobe.
// POST /api/settings/audio-gain {file_path}: the attenuation (-12..0 dB) that brings the loudest
// sample of the first 15 seconds to -2 dB, from ffmpeg's volume detector.
//
// Both read only files in watched directories the client may see, and hand the tools the
// resolved path.  Tool failures are answers, not errors: `success` false with a message, or a
// `gain_db` of null (0 when no usable path was named).

#include "routes/settings/mod.hpp"

#include <cmath>

#include "routes/prelude.hpp"
#include "routes/settings/media_probe_text.hpp"
#include "routes/settings/route_support.hpp"
#include "services/media/media_probe.hpp"
#include "state/media_tools.hpp"

namespace mirrowdale::routes::settings {

namespace {

const util::Record kVideoInfo{"VideoInfoRequest", {{"file_path", util::FieldKind::String}}};

asio::awaitable<http::Response> get_video_info(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kVideoInfo);
    if (!body) co_return std::move(body.error());
    auto resolved = co_await state::client_media_path(state, request.peer, (*body)["file_path"].get<std::string>());
    if (!resolved) co_return server::api_error_response(std::move(resolved.error()));
    std::error_code ec;
    if (!fs::exists(*resolved, ec))
        co_return server::json_result_response(json{{"success", false}, {"error", "File not found"}});
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate", "-of",
                                  "json", services::tool_input_path(*resolved)};
    auto run = co_await state::run_media_tool(std::move(argv), state::kProbeLimit);
    if (!run)
        co_return server::json_result_response(
            json{{"success", false}, {"error", fmt::format("Failed to run ffprobe: {}", run.error())}});
    co_return server::json_result_response(video_info_from_probe(*run));
}

asio::awaitable<http::Response> measure_audio_gain(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    auto path = body->is_object() ? body->find("file_path") : body->end();
    if (path == body->end() || !path->is_string()) co_return server::json_result_response(json{{"gain_db", 0}});
    auto resolved = co_await state::client_media_path(state, request.peer, path->get<std::string>());
    if (!resolved) co_return server::json_result_response(json{{"gain_db", 0}});
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i",
                                  services::tool_input_path(*resolved), "-vn", "-af", "volumedetect", "-t", "15", "-f",
                                  "null", "-"};
    auto run = co_await state::run_media_tool(std::move(argv), state::kMeasureLimit);
    std::optional<double> gain;
    if (run && run->success()) gain = gain_from_volumedetect(run->err);
    co_return server::json_result_response(json{{"gain_db", gain && std::isfinite(*gain) ? json(*gain) : json(nullptr)}});
}

}  // namespace

void register_media_info_routes(server::Router& router) {
    router.post("/api/settings/video-info", get_video_info);
    router.post("/api/settings/audio-gain", measure_audio_gain);
}

}  // namespace mirrowdale::routes::settings
