// GET /api/settings/svp/web/drm-check?url=...: whether yt-dlp reports the video behind a web
// address as DRM-protected or live, and its title.  Nothing is downloaded or kept.
//
// Only public addresses are examined, through the checking proxy, on the web-check lane (never
// the blocking pool) within a time limit, and each client may ask a few times a minute.  Every
// address that is refused or cannot be examined gets the one neutral answer: what yt-dlp said
// ("connection refused", "unsupported URL") would tell a client which ports answer where.  DRM
// is judged from yt-dlp's own verdict alone, and a client off the host gets that verdict in
// yt-dlp's fixed words, never the rest of what it printed (which may echo the address).

#include <istream>
#include <sstream>
#include <vector>

#include "routes/prelude.hpp"
#include "routes/svp_web/admission.hpp"
#include "routes/svp_web/log_target.hpp"
#include "routes/svp_web/mod.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "server/auth/client_zone.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/outside_lane.hpp"
#include "util/subprocess.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::svp_web {

namespace {

json verdict_json(const DrmVerdict& verdict) {
    return json{
        {"drm", verdict.drm}, {"live", verdict.live}, {"title", verdict.title ? json(*verdict.title) : json(nullptr)}};
}

// yt-dlp prints one JSON document per video it finds, so a page holding several videos gives
// several, one after another.  Each is read in turn; text that is not a document fails the whole
// output, as does an output without any.
util::ApiResult<std::vector<json>> metadata_documents(const std::string& out) {
    std::vector<json> documents;
    try {
        std::istringstream in(out);
        while (true) {
            in >> std::ws;
            if (in.peek() == std::char_traits<char>::eof()) break;
            json document;
            in >> document;
            documents.push_back(std::move(document));
        }
        if (documents.empty()) documents.push_back(json::parse(out));  // throws the parser's own words
    } catch (const json::exception& e) {
        return std::unexpected(ApiError::internal(fmt::format("Failed to parse yt-dlp JSON output: {}", e.what())));
    }
    return documents;
}

// The page's verdict: DRM or live when any of its videos is, and the first title given.
DrmVerdict page_verdict(const std::vector<json>& videos) {
    DrmVerdict page;
    for (const auto& video : videos) {
        auto verdict = drm_verdict(video);
        page.drm = page.drm || verdict.drm;
        page.live = page.live || verdict.live;
        if (!page.title) page.title = std::move(verdict.title);
    }
    return page;
}

// `desk`: the client is the host machine, which may read what yt-dlp said.
util::ApiResult<json> check_drm(const std::string& url, bool desk) {
    if (!yt_dlp_available())
        return std::unexpected(ApiError::service_unavailable("yt-dlp is not installed or not found in PATH"));
    if (util::trim_unicode_white_space(url).empty())
        return std::unexpected(ApiError::bad_request("URL cannot be empty"));
    TRY_OK(check_public_web_address(url));
    auto guarded = guarded_fetch();
    if (!guarded) return std::unexpected(ApiError::internal(fmt::format("Failed to run yt-dlp: {}", guarded.error())));

    util::RunOptions options;
    // The user's yt-dlp configuration stays out: it could add options that run commands or write
    // files.  The end-of-options marker keeps an address that begins with "-" an address.
    options.spawn.argv = {yt_dlp_program(), "--ignore-config", "--dump-json", "--no-playlist"};
    options.spawn.argv.insert(options.spawn.argv.end(), guarded->options.begin(), guarded->options.end());
    options.spawn.argv.insert(options.spawn.argv.end(), {"--", url});
    options.spawn.env_set = guarded->env_set;
    options.spawn.env_remove = guarded->env_remove;
    options.max_stdout_bytes = 16 << 20;
    options.timeout = kMetadataTimeLimit;
    auto ran = util::run(options);
    if (!ran) return std::unexpected(ApiError::internal(fmt::format("Failed to run yt-dlp: {}", ran.error())));
    if (ran->timed_out) {
        util::log::info(kLogTarget, "[SVP Web] DRM check of {} gave no answer within {} seconds",
                        util::escape_log_text(url), kMetadataTimeLimit.count());
        return std::unexpected(refused_address());
    }
    if (!ran->status.success()) {
        const std::string error = util::lossy_utf8(ran->err);
        const std::string trimmed(util::trim_unicode_white_space(error));
        if (reports_drm(error))
            return json{{"drm", true},
                        {"error", desk ? trimmed : std::string(kDrmProtected)},
                        {"live", false},
                        {"title", nullptr}};
        util::log::info(kLogTarget, "[SVP Web] DRM check of {} failed: {}", util::escape_log_text(url),
                        util::escape_log_text(trimmed));
        return std::unexpected(refused_address());
    }
    if (ran->out_truncated)
        return std::unexpected(ApiError::internal("Failed to parse yt-dlp JSON output: the output is too large"));
    TRY(videos, metadata_documents(ran->out));
    return verdict_json(page_verdict(videos));
}

asio::awaitable<http::Response> svp_web_drm_check(http::Request& request, state::AppState& state) {
    auto url = server::required_query_text(request, "url");
    if (!url) co_return std::move(url.error());
    if (auto admitted = admit_fetch(request, state); !admitted)
        co_return server::api_error_response(std::move(admitted.error()));
    auto& lane = util::web_check_lane();
    auto place = lane.enter();
    if (!place)
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many web addresses are being checked; try again shortly"));
    const bool desk =
        request.peer && server::classify_client_zone(request.peer->address()) == server::ClientZone::Localhost;
    auto work = [url = std::move(*url), desk]() { return check_drm(url, desk); };
    auto joined = co_await lane.run(*place, std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

}  // namespace

void register_svp_web_routes(server::Router& router) {
    register_web_play_routes(router);
    router.get("/api/settings/svp/web/drm-check", svp_web_drm_check);
}

}  // namespace mirrowdale::routes::svp_web
