// GET /api/share/{token}/hls/playlist.m3u8   the shared video as a standard HLS stream: its file
//                                           remuxed into fragmented-MP4 segments of one file,
//                                           named by byte ranges (services/sharing/share_streams)
// GET /api/share/{token}/hls/stream.m4s      those segments, with byte ranges
// GET /api/share/{token}/hls/media           the shared file itself as stored, with byte ranges
//
// Nothing is re-encoded. The playlist is answered whole once the remux has finished; a remux that
// runs longer than a player waits for its playlist is answered as far as it has got, told to be
// played from its start. A file that cannot be remuxed (and a shared picture) gets the playlist of
// one entry that stands for the whole stored file, which players that read progressive files
// (the web viewer plays `media` itself) still take; so does a video whose remux has written no
// segment in time (it waits for its turn, or runs) or finds no room in the cache.

#include <cmath>
#include <limits>
#include <string_view>

#include "db/shared_images.hpp"
#include "routes/prelude.hpp"
#include "routes/share/handlers.hpp"
#include "server/static_files.hpp"
#include "services/media/media_files.hpp"
#include "services/sharing/share_sessions.hpp"
#include "services/sharing/share_streams.hpp"
#include "state/lookups.hpp"
#include "state/media_file.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::share {
namespace {

constexpr double kUnknownDuration = 7200.0;
// How long a playlist request waits for the remux to write its first segment.
constexpr auto kFirstSegmentWait = std::chrono::seconds(20);
// How long it waits for the remux to finish, so that it answers the whole stream with its end tag:
// a playlist without one is a live stream to an HLS client, which joins it near its end (ffmpeg
// three segments from it) and misses the beginning. Short of the ten seconds hls.js gives a
// playlist to arrive.
constexpr auto kWholeStreamWait = std::chrono::seconds(8);
constexpr auto kPlaylistPoll = std::chrono::milliseconds(100);

// A playlist of a remux that still runs, told to be played from its start: clients that honour
// the start tag (hls.js, the phones' players) begin at the first segment rather than near the end.
std::string from_the_start(std::string text) {
    constexpr std::string_view head = "#EXTM3U\n";
    if (!text.starts_with(head) || text.find("#EXT-X-START:") != std::string::npos) return text;
    return text.insert(head.size(), "#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n");
}

ApiResult<double> media_duration(const state::AppState& state, std::int64_t directory_id, std::int64_t image_id) {
    const auto& library = *state->libraries->primary();
    if (!state::directory_db_exists(library.directory_dbs.directories_folder(), directory_id)) return 0.0;
    TRY(connection, state::directory_connection(library, directory_id));
    // A duration that cannot be read is one not known.
    return db::image_duration(connection.get(), image_id).value_or(std::nullopt).value_or(0.0);
}

// The shared video's file, when the session names a video whose file can be found.
std::optional<std::filesystem::path> shared_video(const state::AppState& state, std::int64_t directory_id,
                                                  std::int64_t image_id) {
    auto path = state::resolve_media_file(state, state::MediaFileRef{"primary", directory_id, image_id, std::nullopt});
    if (!path || !services::is_video_file(*path)) return std::nullopt;
    return std::move(*path);
}

http::Response playlist_response(std::string text) {
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "application/vnd.apple.mpegurl");
    response.headers.set("cache-control", "no-cache");
    response.body = std::move(text);
    return response;
}

// The remuxed stream's playlist: whole once the remux has finished, or, when it runs on past the
// wait for that, as far as it has got (marked to play from its start) once it lists a segment;
// nothing when the remux failed or has written no segment in time.
asio::awaitable<std::optional<std::string>> stream_playlist(std::shared_ptr<services::sharing::ShareStream> stream) {
    using State = services::sharing::ShareStream::State;
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
        // The state first: a remux that has finished wrote its whole playlist before it said so.
        const State state = stream->state();
        auto read = [stream] { return stream->playlist_text(); };
        auto text = co_await util::blocking(std::move(read));
        const bool listed = text && *text;
        if (state == State::Ready) co_return listed ? std::optional(std::move(**text)) : std::nullopt;
        if (state == State::Failed) co_return std::nullopt;
        const auto waited = std::chrono::steady_clock::now() - asked;
        if (listed && waited >= kWholeStreamWait) co_return from_the_start(std::move(**text));
        if (waited >= kFirstSegmentWait) co_return std::nullopt;
        co_await util::sleep_for(kPlaylistPoll);
    }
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
    const std::int64_t directory_id = session->directory_id;
    const std::int64_t image_id = session->image_id;
    session.reset();
    if (co_await hidden_while_locked(state, directory_id)) co_return share_not_found(token);
    auto find_video = [state, directory_id, image_id] {
        auto video = shared_video(state, directory_id, image_id);
        return video ? state->share_streams->acquire(*video) : nullptr;
    };
    if (auto stream = co_await util::blocking(std::move(find_video)); stream && *stream) {
        if (auto text = co_await stream_playlist(*stream)) co_return playlist_response(std::move(*text));
    }
    auto work = [state, directory_id, image_id] { return media_duration(state, directory_id, image_id); };
    auto duration = util::joined_result(co_await util::blocking(std::move(work)));
    if (!duration) co_return server::api_error_response(std::move(duration.error()));
    co_return playlist_response(share_playlist(*duration));
}

asio::awaitable<http::Response> share_hls_segments(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    auto session = state->share_sessions->find(token);
    if (!session) co_return share_not_found(token);
    const std::int64_t directory_id = session->directory_id;
    auto work = [state, directory_id, image_id = session->image_id] {
        auto video = shared_video(state, directory_id, image_id);
        return video ? state->share_streams->find(*video) : nullptr;
    };
    session.reset();
    if (co_await hidden_while_locked(state, directory_id)) co_return share_not_found(token);
    auto stream = co_await util::blocking(std::move(work));
    if (!stream || !*stream)
        co_return server::api_error_response(ApiError::not_found("The shared video's stream is not ready"));
    http::Response response = co_await server::serve_file((*stream)->segments(), req);
    if (response.status == 200 || response.status == 206) response.headers.set("content-type", "video/mp4");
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
