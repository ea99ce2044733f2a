// The eight preview frames of a video: GET /api/images/{image_id}/preview-frames lists their URLs
// or starts their generation, GET /api/images/{image_id}/preview-frame/{frame_index} sends one.
// Both name the content hash they expect, and a hash that is no longer current is refused, so a
// frame URL stands for one content for good.

#include <boost/asio/post.hpp>

#include <span>
#include <string>
#include <vector>

#include "db/image_records.hpp"
#include "routes/images/single/cached_file.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "services/import/root_containment.hpp"
#include "services/media/media_probe.hpp"
#include "services/media/video_preview.hpp"
#include "state/image_file_paths.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// Holds the query once all three fields are known to be present, so later code need not test for a
// missing one.
struct PreviewQuery {
    std::int64_t directory_id;
    std::string library_id;
    std::string file_hash;
};

// Unwraps the optional fields in a fixed order, and the first one missing decides the message: a
// request carrying only directory_id is told about library_id, not about file_hash.
std::expected<PreviewQuery, http::Response> require_preview_query(const http::Request& request) {
    TRY(query, parse_image_file_query(request));
    auto refuse = [](std::string_view message) {
        return std::unexpected(server::api_error_response(ApiError::bad_request(std::string(message))));
    };
    if (!query.directory_id) return refuse("directory_id is required");
    if (!query.library_id) return refuse("library_id is required");
    if (!query.file_hash) return refuse("file_hash is required");
    return PreviewQuery{*query.directory_id, std::move(*query.library_id), std::move(*query.file_hash)};
}

// The library, after the visibility and version checks.
ApiResult<db::LibraryRef> checked_library(const state::AppState& state,
                                          const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                          const PreviewQuery& query, std::int64_t image_id) {
    TRY(library, state::find_library(state, query.library_id));
    TRY(visible, state::client_visible_directories(state, peer, *library));
    // Tested before the image is looked up, so a client that may not see the directory learns
    // nothing about what it holds.
    if (!visible.admits(query.directory_id)) return std::unexpected(ApiError::not_found("Directory not found"));
    TRY(stored, state::resolve_image_file_hash(*library, query.directory_id, image_id));
    if (stored != query.file_hash) return std::unexpected(ApiError::not_found("Preview version is no longer current"));
    return library;
}

// What the blocking job hands back to the coroutine: the library is carried along so its root and
// uuid need no second lookup.
struct VideoLookup {
    db::LibraryRef library;
    std::string filename;
    std::vector<std::string> candidates;
};

ApiResult<VideoLookup> lookup_video(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                    PreviewQuery query, std::int64_t image_id) {
    TRY(library, checked_library(state, peer, query, image_id));
    VideoLookup out{library, {}, {}};
    // Declared outside the block because the paths are still needed after the connection has been
    // given back.
    std::vector<std::string> paths;
    {
        // Given back before library.db is asked for the directory's folder.
        TRY(connection, state::directory_connection(*library, query.directory_id));
        TRY_DB(filename, db::image_filename(connection.get(), image_id));
        // The hash check was a separate, earlier step, so the row can have been deleted since;
        // that answers as a database error, not as a 404.
        if (!filename) return std::unexpected(db_error("image row vanished"));
        out.filename = std::move(*filename);
        TRY_SET(paths, state::image_file_paths(connection.get(), image_id, state::FileRecords::Available));
    }
    // Paths that lead outside the directory's folder are dropped. The list may end up empty, and
    // then the listing starts no generation.
    TRY_SET(out.candidates, services::paths_inside_directory(*library, query.directory_id, paths));
    return out;
}

// By the stored name: the text after its last dot (the whole name without one), lower-cased.
bool names_a_video(std::string_view filename) {
    auto dot = filename.rfind('.');
    std::string ext(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "mp4" || ext == "mov" || ext == "avi" || ext == "mkv" || ext == "webm";
}

// Takes its arguments by value: the job may still be running after the request's coroutine has
// ended, so it must own everything it reads.
void start_generation(std::vector<std::string> candidates, std::string hash, fs::path root) {
    // Runs on the blocking pool on its own; the request does not wait for it.
    boost::asio::post(util::blocking_pool(), [candidates = std::move(candidates), hash = std::move(hash),
                                              root = std::move(root)]() {
        try {
            // The span points into the vector captured by the lambda, which lives until this call
            // returns.
            services::generate_video_preview_frames(std::span<const std::string>(candidates), hash, root);
        } catch (...) {
            // A failed generation leaves no frames; the next listing starts another.
        }
    });
}

// Checks and database reads run first as one job on the blocking pool. The answer then takes one
// of three forms: not a video, frames ready with their URLs, or no frames yet, with or without a
// generation under way.
asio::awaitable<http::Response> list_preview_frames(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto query = require_preview_query(request);
    if (!query) co_return std::move(query.error());
    // The query is copied, not moved, because its hash and directory are used again after the job.
    auto work = [state, peer = request.peer, query = *query, image_id = *image_id]() {
        return lookup_video(state, peer, query, image_id);
    };
    auto video = joined_result(co_await util::blocking(std::move(work)));
    if (!video) co_return server::api_error_response(std::move(video.error()));
    // Tested before the frame cache, so a file without a video extension never starts a
    // generation; this answer has neither "count" nor "generating".
    if (!names_a_video(video->filename))
        co_return server::json_result_response(json{{"frames", json::array()}, {"is_video", false}});

    // Refers into the library held by `video`. Only the candidates are moved out of `video` below,
    // so the reference stays good to the end.
    const fs::path& root = video->library->root;
    // Frames are looked up by content hash and not by image id, so images with the same content in
    // one library share them.
    if (auto frames = services::cached_preview_frames(root, query->file_hash)) {
        json urls = json::array();
        // Both values go into a query string, where a raw "&" would end the parameter early: "a&b"
        // has to become "a%26b".
        auto library = util::percent_encode(video->library->uuid);
        auto hash = util::percent_encode(query->file_hash);
        // Each URL carries the same three fields that require_preview_query demands, so
        // get_preview_frame can repeat every check by itself.
        for (int index = 0; index < services::kPreviewFrameCount; ++index) {
            urls.push_back(fmt::format("/api/images/{}/preview-frame/{}?directory_id={}&library_id={}&file_hash={}",
                                       *image_id, index, query->directory_id, library, hash));
        }
        co_return server::json_result_response(
            json{{"count", frames->size()}, {"frames", std::move(urls)}, {"generating", false}, {"is_video", true}});
    }
    // A clip whose frames could not be made answers so, for good, instead of "generating" again.
    bool generating = !video->candidates.empty() && services::ffmpeg_available() &&
                      !services::preview_frames_failed(root, query->file_hash);
    if (generating) start_generation(std::move(video->candidates), query->file_hash, root);
    co_return server::json_result_response(
        json{{"count", 0}, {"frames", json::array()}, {"generating", generating}, {"is_video", true}});
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_frame_index(std::string_view text) {
    // Only one sign is removed, so "+5" gives 5 while "++5" fails at the second plus in the loop.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Ten digits are enough for 4294967295 and keep the sum below far from overflowing 64 bits.
    // Leading zeros count too, so an eleven-character "00000000007" is refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967296 is refused here instead of wrapping to 0 in
    // the cast.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

asio::awaitable<http::Response> get_preview_frame(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    // An absent parameter becomes the empty string, which the parser refuses, so it ends in the
    // same 400.
    auto index = parse_frame_index(request.param("frame_index").value_or(""));
    if (!index)
        co_return server::plain_refusal(400, fmt::format("Invalid URL: Cannot parse `frame_index` with value `{}` to a `u32`",
                                                         request.param("frame_index").value_or("")));
    // The last index of eight frames. A change to kPreviewFrameCount has to reach this number and
    // its message too, or listed URLs would be refused.
    if (*index > 7)
        co_return server::api_error_response(ApiError::bad_request("Invalid frame index (must be 0-7)"));
    auto query = require_preview_query(request);
    if (!query) co_return std::move(query.error());
    // Stops at checked_library, since sending a finished frame needs neither the stored filename
    // nor the source paths.
    auto work = [state, peer = request.peer, query = *query, image_id = *image_id]() {
        return checked_library(state, peer, query, image_id);
    };
    auto library = joined_result(co_await util::blocking(std::move(work)));
    if (!library) co_return server::api_error_response(std::move(library.error()));
    auto frames = services::cached_preview_frames((*library)->root, query->file_hash);
    // An index within 0-7 can still lie past the end of the frames found. No generation is started
    // here; only the listing does that.
    if (!frames || static_cast<std::size_t>(*index) >= frames->size())
        co_return server::api_error_response(ApiError::not_found("Preview frame not found"));
    // The hash was compared with the stored one in checked_library, which is what the last
    // argument states.
    auto served = co_await serve_cached_file((*frames)[static_cast<std::size_t>(*index)], "image/webp", true);
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

}  // namespace

// list_preview_frames writes the second path out by hand, so a change to that pattern must be made
// there as well.
void register_preview_frame_routes(server::Router& router) {
    router.get("/api/images/{image_id}/preview-frames", list_preview_frames);
    router.get("/api/images/{image_id}/preview-frame/{frame_index}", get_preview_frame);
}

}  // namespace mirrowdale::routes::images
