// DELETE /api/images/{image_id}: removes one image of a directory database — its tag links, file
// records and row — and, when asked, its media files; its thumbnail and preview frames go when no
// other image of the library holds its content hash.
//
// The records go first, in one transaction: a failure leaves the image whole and every file on
// disk. Only after the commit are files unlinked, and only regular files (never a symbolic link,
// never a folder) whose folder lies inside the directory's own canonical root, so a record that
// names a path elsewhere cannot make the route delete it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/directory_counts.hpp"
#include "db/image_records.hpp"
#include "db/transaction.hpp"
#include "db/watched_path.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/importer.hpp"
#include "services/import/staged_file.hpp"
#include "services/media/video_preview.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/image_file_paths.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// Removes the image's rows in one transaction; answers the paths its file records named.
struct DeletedRecords {
    std::vector<std::string> paths;
    db::DirectoryCounts share;  // what the image added to its directory's counts
};

ApiResult<DeletedRecords> delete_records(db::Connection& connection, std::int64_t image_id) {
    TRY_DB(transaction, db::Transaction::begin(connection));
    TRY(paths, state::image_file_paths(connection, image_id, state::FileRecords::All));
    TRY_DB(share, db::image_share(connection, image_id));
    TRY_DB_OK(db::delete_image_rows(connection, image_id));
    TRY_DB_OK(transaction.commit());
    return DeletedRecords{std::move(paths), share};
}

ApiResult<util::json> delete_image_now(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                       std::string library_id, std::int64_t directory_id, std::int64_t image_id,
                                       bool delete_file) {
    TRY(library, state::find_library(state, library_id));
    const db::Library& lib = *library;
    // Files on an unplugged drive cannot be deleted: the records stay with them. Judged before the
    // directory's connection is taken, as the judgement reads library.db.
    if (delete_file && services::directory_is_offline(lib, directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));

    // The root the files are removed under is read before anything is deleted: a root that cannot
    // be read fails the request with the records and files as they were.
    std::optional<std::filesystem::path> root;
    if (delete_file) {
        TRY_WITH(main, lib.pool.get(), pool_error);
        TRY_SET(root, state::watched_directory_root(main.get(), directory_id));
    }

    std::string file_hash;
    DeletedRecords deleted;
    {
        TRY(connection, state::visible_directory_connection(state, peer, lib, directory_id));
        TRY(hash, state::read_image_file_hash(connection.get(), image_id));
        file_hash = std::move(hash);
        TRY(records, delete_records(connection.get(), image_id));
        deleted = std::move(records);
    }

    // The records are gone for good: from here on nothing fails the request before the thumbnail.
    if (root)
        for (const auto& path : deleted.paths) services::editing::remove_media_file_inside(*root, path);
    if (auto connection = lib.pool.get()) {
        (void)db::step_directory_counts(connection->get(), directory_id, -deleted.share.images,
                                        -deleted.share.favorited);
    }

    // The thumbnail goes only when no database holds the hash; one that cannot be asked keeps it.
    auto shared = state::library_has_file_hash(lib, file_hash);
    if (shared && !*shared) {
        services::remove_quietly(services::thumbnail_path(lib, file_hash));
        services::remove_video_previews(lib.root, file_hash);
    }
    return util::json{{"deleted", true}};
}

asio::awaitable<http::Response> delete_image(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto fields = server::QueryFields::read_exact(request, {"delete_file", "directory_id", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto delete_file = fields->boolean("delete_file");
    if (!delete_file) co_return std::move(delete_file.error());
    auto directory_id = fields->integer("directory_id");
    if (!directory_id) co_return std::move(directory_id.error());
    auto library_id = fields->text("library_id");
    if (!*directory_id) co_return server::api_error_response(ApiError::bad_request("directory_id is required"));
    if (!library_id) co_return server::api_error_response(ApiError::bad_request("library_id is required"));

    auto work = [state, peer = request.peer, library_id = *library_id, directory_id = **directory_id,
                 image_id = *image_id, delete_file = delete_file->value_or(false)]() {
        return delete_image_now(state, peer, library_id, directory_id, image_id, delete_file);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_image_deletion_routes(server::Router& router) { router.del("/api/images/{image_id}", delete_image); }

}  // namespace mirrowdale::routes::images
