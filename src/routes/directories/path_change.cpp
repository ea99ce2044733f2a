// PATCH /api/directories/{directory_id}/path: points a directory at the folder it now lives in
// (moved, renamed, or its drive mounted elsewhere), keeping its id, settings, images and tags.
// Nothing on disk is moved.
//
// File records are matched on the old folder exactly, byte for byte: /data/fotos moving never
// touches /data/FOTOS/x or /data/f_tos/x.  The records are rewritten in a transaction of the
// directory's database that commits only once the directory's row holds the new path, so the row
// and its records never disagree.  Only the host machine may point a directory at a folder.

#include <system_error>

#include "db/directory_records.hpp"
#include "db/transaction.hpp"
#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/watch_refresh.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kUpdatePathRequest{"UpdatePathRequest", {{"new_path", util::FieldKind::String}}};

std::string folder_prefix(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

ApiResult<> change_directory_path(const state::AppState& state,
                                  const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                  const db::LibraryRef& library, std::int64_t directory_id,
                                  const std::string& new_path) {
    TRY_OK(require_visible_directory(state, peer, *library, directory_id));
    TRY_WITH(connection, library->pool.get(), pool_error);
    auto& c = connection.get();
    TRY(row, find_directory_row(c, directory_id));
    const std::string old_path = row.path;
    if (old_path == new_path)
        return json{{"directory_id", directory_id}, {"files_updated", 0}, {"message", "Path unchanged"},
                    {"new_path", new_path}, {"old_path", old_path}};
    TRY_DB(taken, db::path_is_watched(c, new_path, directory_id));
    if (taken) return std::unexpected(ApiError::bad_request("Another directory already uses this path"));

    TRY_WITH(pool, db::get_directory_db(library->directory_dbs, directory_id), ApiError::internal);
    TRY_WITH(directory, pool.get(), pool_error);
    auto& d = directory.get();
    TRY_DB(tx, db::Transaction::begin(d));
    TRY_DB(files_updated, db::move_file_records(d, folder_prefix(old_path), folder_prefix(new_path)));
    TRY_DB_OK(db::set_watch_directory_path(c, directory_id, new_path));
    if (auto committed = tx.commit(); !committed) {
        (void)db::set_watch_directory_path(c, directory_id, old_path);
        return std::unexpected(db_error(committed.error()));
    }
    if (auto watcher = state->directory_watcher.get()) {
        services::unwatch_directory(*watcher->watches(), {library->uuid, directory_id});
        services::try_watch_directory(*watcher, directory_id, new_path, row.recursive, library);
    }
    return json{{"directory_id", directory_id},
                {"files_updated", files_updated},
                {"message", fmt::format("Path updated, {} file references updated", files_updated)},
                {"new_path", new_path},
                {"old_path", old_path}};
}

}  // namespace

asio::awaitable<http::Response> update_directory_path(http::Request& req, state::AppState& state) {
    auto address = directory_address(req);
    if (!address) co_return std::move(address.error());
    auto body = read_record(req, kUpdatePathRequest);
    if (!body) co_return std::move(body.error());
    if (auto refused = routes::host_path_refusal(req, state)) co_return server::api_error_response(*refused);
    const std::string sent = (*body)["new_path"];
    std::error_code ec;
    auto canonical = fs::canonical(sent, ec);
    if (ec) co_return server::api_error_response(ApiError::bad_request(fmt::format("New path does not exist: {}", sent)));
    if (!fs::is_directory(canonical, ec) || ec)
        co_return server::api_error_response(ApiError::bad_request(fmt::format("New path is not a directory: {}", sent)));
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    auto work = [state, peer = req.peer, library = *library, id = address->directory_id,
                 path = services::lossy_path_text(canonical.native())] {
        return change_directory_path(state, peer, library, id, path);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
