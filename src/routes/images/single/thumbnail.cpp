// GET /api/images/{image_id}/thumbnail: the image's WebP thumbnail, made again from the image's
// own files when it is missing.
//
// A thumbnail is served only while the image has a present file that curation has not discarded,
// and only under the current content hash. A regenerated thumbnail is published under its final
// name only when its source still holds that hash after the picture was made, so a file rewritten
// meanwhile never lends its picture to the old hash. Two requests that regenerate at once each
// write their own staging file; the last rename wins and both answer the complete file.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/content_memo.hpp"
#include "routes/images/single/cached_file.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "services/import/importer.hpp"
#include "services/import/root_containment.hpp"
#include "services/import/staged_file.hpp"
#include "services/import/thumbnail_location.hpp"
#include "services/media/media_files.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "services/media/thumbnails.hpp"
#include "services/media/video_preview.hpp"
#include "state/image_file_paths.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// A thumbnail made on demand is stored where the import's goes and is kept by the completion
// pass, so it is made at the import's size: a smaller one would stay in its place for good.
constexpr std::uint32_t kRegeneratedThumbnailSize = services::kImportThumbnailSize;

// The current hash and the sources that could make its thumbnail, in record order; "Image file
// not found" when no file is available.
struct ThumbnailSources {
    std::string hash;
    std::vector<std::string> paths;
};

ApiResult<ThumbnailSources> read_sources(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    std::string hash;
    std::vector<std::string> paths;
    {
        // Given back before library.db is asked for the directory's folder.
        TRY(connection, state::existing_directory_connection(library, directory_id));
        TRY_SET(hash, state::read_image_file_hash(connection.get(), image_id));
        TRY_SET(paths, state::image_file_paths(connection.get(), image_id, state::FileRecords::Available));
    }
    if (paths.empty()) return std::unexpected(ApiError::not_found("Image file not found"));
    // A file that resolves outside the directory's folder never gives its picture.
    TRY(inside, services::paths_inside_directory(library, directory_id, paths));
    return ThumbnailSources{std::move(hash), std::move(inside)};
}

// The stored hash of an image that still has an available file, read in one statement and so in
// one read of the database.
ApiResult<std::string> query_available_hash(db::Connection& connection, std::int64_t image_id) {
    static const std::string kSql = fmt::format(
        "SELECT file_hash, EXISTS(\n        SELECT 1 FROM image_files\n        {}\n    ) FROM images WHERE id = ?1",
        state::file_records_where(state::FileRecords::Available));
    TRY_DB(cached, connection.cached(kSql));
    db::Statement& statement = *cached;
    auto answer = [&]() -> ApiResult<std::string> {
        TRY_DB_OK(statement.bind(1, image_id));
        TRY_DB(row, statement.step());
        if (!row) return std::unexpected(ApiError::not_found("Image not found"));
        if (statement.column_type(0) != SQLITE_TEXT) return std::unexpected(db_error("file_hash is not text"));
        if (statement.column_int64(1) == 0) return std::unexpected(ApiError::not_found("Image file not found"));
        return statement.column_string(0);
    }();
    statement.reset();
    return answer;
}

// `query_available_hash`, answered from the connection's memo while the database holds what it
// held when the hash was read: every commit to the file, by any connection (a new hash, a file
// gone missing or discarded, a deletion), moves the data version on and so forces a new read.
// Only found hashes are kept; a refusal is asked again every time.
ApiResult<std::string> read_available_hash(db::Connection& connection, std::int64_t image_id) {
    TRY_DB(version, db::data_version(connection));
    db::ContentMemo* memo = db::ContentMemo::of(connection);
    std::string key = memo ? fmt::format("hash:{}", image_id) : std::string();
    if (memo)
        if (auto kept = memo->find_text(key, version)) return std::move(*kept);
    auto hash = query_available_hash(connection, image_id);
    // Kept only when no commit came in between: then the hash is that of the version's content.
    if (hash && memo && db::last_data_version(connection) == version)
        memo->remember_text(std::move(key), version, *hash);
    return hash;
}

// The version check: visibility, then the current hash against the one the client holds.
ApiResult<std::string> check_thumbnail_version(state::AppState state, db::LibraryRef library,
                                               std::optional<boost::asio::ip::tcp::endpoint> peer,
                                               std::int64_t directory_id, std::int64_t image_id,
                                               std::optional<std::string> expected) {
    TRY(connection, state::visible_directory_connection(state, peer, *library, directory_id));
    TRY(hash, read_available_hash(connection.get(), image_id));
    if (expected && *expected != hash)
        return std::unexpected(ApiError::not_found("Thumbnail version is no longer current"));
    return hash;
}

ApiResult<std::vector<std::string>> list_thumbnail_sources(db::LibraryRef library, std::int64_t directory_id,
                                                           std::int64_t image_id, std::string checked_hash) {
    TRY(sources, read_sources(*library, directory_id, image_id));
    // The image changed between the version check and now.
    if (sources.hash != checked_hash)
        return std::unexpected(ApiError::not_found("Thumbnail version is no longer current"));
    return std::move(sources.paths);
}

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool make_thumbnail(const fs::path& source, const fs::path& destination) {
    if (services::is_video_file(source))
        return services::generate_video_thumbnail(source, destination, kRegeneratedThumbnailSize);
    return services::generate_image_thumbnail(source, destination, kRegeneratedThumbnailSize);
}

bool regenerate_missing_thumbnail(const fs::path& library_root, const fs::path& target, const std::string& hash,
                                  const std::vector<std::string>& sources) {
    for (const auto& source : sources) {
        if (!is_regular(source)) continue;
        if (!services::file_matches_hash(source, hash)) continue;
        auto staged = services::staging_path(target, ".tmp.webp");
        bool made = make_thumbnail(source, staged);
        if (!made && services::file_matches_hash(source, hash)) {
            // The file holds this content and still gives no picture: remembered, so the next
            // request answers at once instead of decoding it again.
            services::remove_quietly(staged);
            services::remember_thumbnail_failure(library_root, hash, source);
            return false;
        }
        made = made && services::file_matches_hash(source, hash);
        if (!made) {
            services::remove_quietly(staged);
            continue;
        }
        std::error_code ec;
        fs::rename(staged, target, ec);
        if (!ec) return true;
        services::remove_quietly(staged);
        // Another request may have just put the same thumbnail in place.
        if (is_regular(target)) return true;
    }
    return false;
}

// The version check and, when the thumbnail is on disk, its answer, in one job: a present
// thumbnail, the common case by far, costs a single trip to the blocking pool.
struct CheckedThumbnail {
    std::string hash;
    std::optional<http::Response> served;  // absent when the thumbnail has to be made
};

// The answer for a current hash: the thumbnail when it is on disk, or word that it must be made.
// A thumbnail asked for again is answered from its kept copy once its status is read: one system
// call, and the answer leaves with its header in one write on either protocol.
ApiResult<CheckedThumbnail> open_current(const db::Library& library, std::string hash, bool hash_confirmed) {
    const std::string target = services::thumbnail_location(library.root, hash);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return CheckedThumbnail{std::move(hash), std::nullopt};
    TRY(served, cached_file_response(target, st, "image/webp", hash_confirmed));
    return CheckedThumbnail{std::move(hash), std::move(served)};
}

ApiResult<CheckedThumbnail> check_and_open(state::AppState state, db::LibraryRef library,
                                           std::optional<boost::asio::ip::tcp::endpoint> peer,
                                           std::int64_t directory_id, std::int64_t image_id,
                                           std::optional<std::string> expected) {
    const bool hash_confirmed = expected.has_value();
    TRY(hash, check_thumbnail_version(std::move(state), library, peer, directory_id, image_id, std::move(expected)));
    return open_current(*library, std::move(hash), hash_confirmed);
}

// A connection lent to the request's own thread: one that sat idle in its pool, with the busy
// handler off while it is lent, so a locked database answers at once instead of stalling every
// connection the thread serves.
class QuickConnection {
public:
    explicit QuickConnection(db::PooledConnection connection) : connection_(std::move(connection)) {
        sqlite3_busy_timeout(connection_->handle(), 0);
    }
    ~QuickConnection() { sqlite3_busy_timeout(connection_->handle(), db::kBusyTimeoutMs); }
    QuickConnection(const QuickConnection&) = delete;
    QuickConnection& operator=(const QuickConnection&) = delete;

    db::Connection& get() { return connection_.get(); }
    // Whether the last failure was a lock that the blocking pool should wait out instead.
    bool was_busy() { return (sqlite3_errcode(connection_->handle()) & 0xff) == SQLITE_BUSY; }

private:
    db::PooledConnection connection_;
};

// Nothing: the step would have to wait, and belongs on the blocking pool.
template <class T>
using Quick = std::optional<ApiResult<T>>;

Quick<state::DirectoryVisibility> visible_here(const state::AppState& state,
                                               const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                               const db::Library& library) {
    const state::ClientView view = state::client_view(state, peer);
    if (view.sees_all()) return state::DirectoryVisibility::all();
    auto idle = library.pool.try_get_idle();
    if (!idle) return std::nullopt;
    QuickConnection quick(std::move(*idle));
    auto visible = state::query_visible_directories(quick.get(), view.zone, view.locked);
    if (!visible && quick.was_busy()) return std::nullopt;
    if (!visible) return std::unexpected(ApiError::internal(std::move(visible.error())));
    return std::move(*visible);
}

// The whole of `check_and_open` on the request's own thread, for as long as nothing has to wait:
// the directories and the image's row are a few indexed reads of databases that are open, and a
// reader of a WAL database never waits for a writer. A pool with no idle connection, a database
// not open yet or a lock leave the work to the blocking pool.
Quick<CheckedThumbnail> check_and_open_here(const state::AppState& state, const db::Library& library,
                                            const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                            std::int64_t directory_id, std::int64_t image_id,
                                            const std::optional<std::string>& expected) {
    auto visible = visible_here(state, peer, library);
    if (!visible) return std::nullopt;
    TRY(admitted, std::move(*visible));
    if (!admitted.admits(directory_id)) return std::unexpected(ApiError::not_found("Directory not found"));
    // Only a database that is open already is read here, so its file needs no look: the deletion
    // of a directory closes its pool before removing the file, and a directory whose database is
    // not open takes the blocking pool's path, which checks the file first.
    auto pool = library.directory_dbs.find_open(directory_id);
    if (!pool) return std::nullopt;
    auto idle = pool->try_get_idle();
    if (!idle) return std::nullopt;
    std::optional<ApiResult<std::string>> hash;
    {
        QuickConnection quick(std::move(*idle));
        hash = read_available_hash(quick.get(), image_id);
        if (!*hash && quick.was_busy()) return std::nullopt;
    }
    TRY(current, std::move(*hash));
    if (expected && *expected != current)
        return std::unexpected(ApiError::not_found("Thumbnail version is no longer current"));
    return open_current(library, std::move(current), expected.has_value());
}

asio::awaitable<http::Response> get_image_thumbnail(http::Request& request, state::AppState& state) {
    auto asked = read_image_file_request(request);
    if (!asked) co_return std::move(asked.error());
    auto library = state::find_library(state, asked->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    std::int64_t directory_id = asked->directory_id;
    const bool hash_confirmed = asked->file_hash.has_value();

    auto checked = check_and_open_here(state, **library, request.peer, directory_id, asked->image_id, asked->file_hash);
    if (!checked) {
        auto check = [state, library = *library, peer = request.peer, directory_id, image_id = asked->image_id,
                      expected = std::move(asked->file_hash)]() {
            return check_and_open(state, library, peer, directory_id, image_id, expected);
        };
        checked = joined_result(co_await util::blocking(std::move(check)));
    }
    if (!*checked) co_return server::api_error_response(std::move(checked->error()));
    if ((*checked)->served) co_return std::move(*(*checked)->served);

    const std::string hash = std::move((*checked)->hash);
    auto target = services::thumbnail_path(**library, hash);
    // A content whose thumbnail could not be made answers as a missing thumbnail, at once.
    if (services::thumbnail_failed((*library)->root, hash))
        co_return server::api_error_response(ApiError::not_found("Thumbnail not found"));
    auto list = [library = *library, directory_id, image_id = asked->image_id, hash]() {
        return list_thumbnail_sources(library, directory_id, image_id, hash);
    };
    auto sources = joined_result(co_await util::blocking(std::move(list)));
    if (!sources) co_return server::api_error_response(std::move(sources.error()));
    auto regenerate = [root = (*library)->root, target, hash, sources = std::move(*sources)]() {
        return regenerate_missing_thumbnail(root, target, hash, sources);
    };
    auto made = co_await util::blocking(std::move(regenerate));
    if (!made) co_return server::api_error_response(ApiError::internal(std::move(made.error())));
    if (!*made) co_return server::api_error_response(ApiError::not_found("Thumbnail not found"));
    auto served = co_await serve_cached_file(target, "image/webp", hash_confirmed);
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

}  // namespace

void register_thumbnail_routes(server::Router& router) {
    router.get("/api/images/{image_id}/thumbnail", get_image_thumbnail);
}

}  // namespace mirrowdale::routes::images
