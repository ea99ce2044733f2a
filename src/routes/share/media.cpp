// GET /api/share/{token}/hls/playlist.m3u8 and GET /api/share/{token}/hls/media: a video-on-demand
// playlist of one entry that stands for the shared file as stored, and that file with byte ranges.
// Nothing is transcoded; a player seeks in the file with range requests.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "routes/share/handlers.hpp"
#include "server/api_error.hpp"
#include "services/sharing/share_sessions.hpp"
#include "state/lookups.hpp"
#include "state/media_file.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::share {
namespace {

using util::ApiError;
using util::ApiResult;

constexpr double kUnknownDuration = 7200.0;

ApiResult<double> media_duration(const state::AppState& state, std::int64_t directory_id, std::int64_t image_id) {
    const auto& library = *state->libraries->primary();
    if (!state::directory_db_exists(library.directory_dbs.directories_folder(), directory_id)) return 0.0;
    auto connection = state::directory_connection(library, directory_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = connection->get().prepare("SELECT COALESCE(duration, 0) FROM images WHERE id = ?1");
    if (!statement || !statement->bind(1, image_id)) return 0.0;
    auto row = statement->step();
    if (!row || !*row) return 0.0;
    const int type = sqlite3_column_type(statement->handle(), 0);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return 0.0;
    return statement->column_double(0);
}

}  // namespace

std::string share_playlist(double d) {
    std::uint64_t target = 7200;
    double length = kUnknownDuration;
    if (d > 0) {
        const double up = std::ceil(d);
        target = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(up);
        length = d;
    }
    return fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
        "#EXTINF:{:.3f},\nmedia\n#EXT-X-ENDLIST\n",
        target, length);
}

asio::awaitable<http::Response> share_hls_playlist(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    auto session = state->share_sessions->find(token);
    if (!session) co_return share_not_found(token);
    auto work = [state, directory_id = session->directory_id,
                 image_id = session->image_id]() -> ApiResult<std::optional<double>> {
        if (hidden_by_family_lock(state, directory_id)) return std::nullopt;
        auto duration = media_duration(state, directory_id, image_id);
        if (!duration) return std::unexpected(std::move(duration.error()));
        return *duration;
    };
    session.reset();
    auto duration = util::joined_result(co_await util::blocking(std::move(work)));
    if (!duration) co_return server::api_error_response(std::move(duration.error()));
    if (!*duration) co_return share_not_found(token);
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "application/vnd.apple.mpegurl");
    response.headers.set("cache-control", "no-cache");
    response.body = share_playlist(**duration);
    co_return response;
}

asio::awaitable<http::Response> share_hls_media(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    auto session = state->share_sessions->find(token);
    if (!session) co_return share_not_found(token);
    const std::int64_t image_id = session->image_id;
    state::MediaFileRef media{"primary", session->directory_id, image_id, std::nullopt};
    session.reset();
    if (co_await hidden_while_locked(state, media.directory_id)) co_return share_not_found(token);
    auto served = co_await state::serve_media_file(state, std::move(media), req);
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

}  // namespace mirrowdale::routes::share
