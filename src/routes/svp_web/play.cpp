// Web videos fetched for playback:
//   POST /api/settings/svp/web/play                  {url, quality?} → {download_id, "downloading"}
//   GET  /api/settings/svp/web/status/{download_id}  where the download stands
//   GET  /api/settings/svp/web/media/{download_id}   the finished file, with byte ranges
//
// The play route answers as soon as the download has started; the download runs on its own and
// writes every outcome into its record.  Once the file is complete it is handed to the
// interpolation add-on when that runs, and only after that the record reads "ready".  Only http
// and https addresses of hosts on the public internet are fetched (through the checking proxy,
// redirects and every later request included), a client may start a few a minute and have a few
// running at once, and downloads run on a lane of their own, never on the blocking pool.  The
// status and the file need the rights the play request needs (the access layer sees to it), and
// the status names the file, never the folder it lies in on the host, to any client but the desk.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "routes/prelude.hpp"
#include "routes/svp_web/admission.hpp"
#include "routes/svp_web/log_target.hpp"
#include "routes/svp_web/mod.hpp"
#include "routes/svp_web/web_download.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "server/auth/client_zone.hpp"
#include "server/media_file.hpp"
#include "services/addons/loopback_client.hpp"
#include "state/addon_seam.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/outside_lane.hpp"
#include "util/unicode_text.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::svp_web {

namespace {

const util::Record kWebPlayRequest{
    "WebPlayRequest",
    {{"url", util::FieldKind::String}, {"quality", util::FieldKind::String, util::Presence::Optional}}};

// What must hold before a download starts; blocks (the version run, the host's resolution).
util::ApiResult<void> check_play_request(const std::string& url) {
    if (!yt_dlp_available())
        return std::unexpected(ApiError::service_unavailable(
            "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp"));
    if (util::trim_unicode_white_space(url).empty())
        return std::unexpected(ApiError::bad_request("URL cannot be empty"));
    return check_public_web_address(url);
}

// Hands the finished file to the running interpolation add-on; its answer does not matter.
asio::awaitable<void> hand_over_to_addon(const state::AddonSeam& addons, std::string file) {
    auto base = addons.addon_base_url("svp");
    if (!base) co_return;
    util::log::info(kLogTarget, "[SVP Web] Download complete, starting SVP stream for: {}", file);
    services::addons::LoopbackRequest request;
    request.method = "POST";
    request.base_url = std::move(*base);
    request.target = "/svp/play";
    request.headers = addons.addon_headers("svp");
    request.headers.emplace_back("content-type", "application/json");
    json body = json::object();
    body["file_path"] = std::move(file);
    request.body = body.dump();
    (void)co_await services::addons::loopback_request(std::move(request));
}

// Holds the download map and the add-on seam of the state, not the state itself: the download may
// outlast every request.
asio::awaitable<void> run_web_download(std::shared_ptr<WebDownloadMap> downloads,
                                       std::shared_ptr<const state::AddonSeam> addons, util::OutsideLane::Place place,
                                       std::string id, std::string url, std::string quality, fs::path folder) {
    auto work = [downloads, id, url = std::move(url), quality = std::move(quality), folder] {
        return download_into(*downloads, id, url, quality, folder);
    };
    auto joined = co_await util::web_download_lane().run(place, std::move(work));
    auto& map = *downloads;
    if (!joined) {
        map.update(id, [&](WebDownload& d) {
            d.status = WebDownloadStatus::Failed;
            d.error = joined.error();
        });
        co_return;
    }
    if (!*joined) co_return;
    const std::string file = util::lossy_utf8(joined->value().string());
    co_await hand_over_to_addon(*addons, file);
    map.update(id, [&](WebDownload& d) {
        d.filename = file;
        d.progress = 100.0;
        d.status = WebDownloadStatus::Ready;
    });
}

asio::awaitable<http::Response> svp_web_play(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kWebPlayRequest);
    if (!body) co_return std::move(body.error());
    std::string url = (*body)["url"].get<std::string>();
    std::string quality = body->contains("quality") && (*body)["quality"].is_string()
                              ? (*body)["quality"].get<std::string>()
                              : std::string("720p");
    if (auto admitted = admit_fetch(request, state); !admitted)
        co_return server::api_error_response(std::move(admitted.error()));
    auto check = [url] { return check_play_request(url); };
    auto& lane = util::web_check_lane();
    auto check_place = lane.enter();
    if (!check_place)
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many web addresses are being checked; try again shortly"));
    auto checked = co_await lane.run(*check_place, std::move(check));
    check_place.reset();
    if (!checked) co_return server::api_error_response(ApiError::internal(checked.error()));
    if (!*checked) co_return server::api_error_response(std::move(checked->error()));
    auto place = util::web_download_lane().enter();
    if (!place)
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many web downloads are running; wait for one to finish"));

    std::string id = util::new_uuid_v4();
    const fs::path folder = fs::absolute(state->data_dir / "web_downloads" / id);
    auto make = [folder]() -> std::expected<void, std::string> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    };
    auto made = co_await util::blocking(std::move(make));
    if (!made) co_return server::api_error_response(ApiError::internal(made.error()));
    if (!*made) co_return server::api_error_response(ApiError::internal(fmt::format("IO error: {}", made->error())));

    WebDownload record;
    record.url = url;
    record.quality = quality;
    record.client = client_of(request);
    if (!state->web_downloads->insert_within_cap(id, std::move(record), download_limits().per_client)) {
        std::error_code ec;
        fs::remove(folder, ec);
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many web downloads are running; wait for one to finish"));
    }
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   run_web_download(state->web_downloads, state->addon_seam, std::move(*place), id, std::move(url),
                                    std::move(quality), folder),
                   asio::detached);
    json answer = json::object();
    answer["download_id"] = std::move(id);
    answer["status"] = "downloading";
    co_return server::json_result_response(std::move(answer));
}

asio::awaitable<http::Response> svp_web_download_status(http::Request& request, state::AppState& state) {
    const std::string id(request.param("download_id").value_or(""));
    auto download = state->web_downloads->get(id);
    if (!download)
        co_return server::api_error_response(ApiError::not_found(fmt::format("Download '{}' not found", id)));
    const bool desk =
        request.peer && server::classify_client_zone(request.peer->address()) == server::ClientZone::Localhost;
    co_return server::json_result_response(download_status_json(id, *download, desk));
}

asio::awaitable<http::Response> serve_web_download(http::Request& request, state::AppState& state) {
    const std::string id(request.param("download_id").value_or(""));
    auto download = state->web_downloads->get(id);
    if (!download)
        co_return server::api_error_response(ApiError::not_found(fmt::format("Download '{}' not found", id)));
    if (download->status != WebDownloadStatus::Ready || !download->filename)
        co_return server::api_error_response(ApiError::not_found(fmt::format("Download '{}' is not ready", id)));
    co_return co_await server::serve_media_path(fs::path(*download->filename), request);
}

}  // namespace

void register_web_play_routes(server::Router& router) {
    router.post("/api/settings/svp/web/play", svp_web_play);
    router.get("/api/settings/svp/web/status/{download_id}", svp_web_download_status);
    router.get("/api/settings/svp/web/media/{download_id}", serve_web_download);
}

}  // namespace mirrowdale::routes::svp_web
