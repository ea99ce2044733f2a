// PATCH /api/directories/{directory_id}/path: points a directory at the folder it now lives in
// (moved, renamed, or its drive mounted elsewhere), keeping its id, settings, images and tags.
// Nothing on disk is moved.
//
// File records are matched on the old folder exactly, byte for byte: /data/fotos moving never
// touches /data/FOTOS/x or /data/f_tos/x.  The records are rewritten in a transaction of the
// directory's database that commits only once the directory's row holds the new path, so the row
// and its records never disagree.  Only the host machine may point a directory at a folder.

#include <system_error>

#include "db/transaction.hpp"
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

// Code points, as SQLite's substr counts them on text.
std::int64_t characters(std::string_view text) {
    std::int64_t count = 0;
    for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
    return count;
}

ApiResult<> change_directory_path(const state::AppState& state, const db::LibraryRef& library,
                                  std::int64_t directory_id, const std::string& new_path) {
    TRY_WITH(connection, library->pool.get(), pool_error);
    auto& c = connection.get();
    TRY(row, find_directory_row(c, directory_id));
    const std::string old_path = row.path;
    if (old_path == new_path)
        return json{{"directory_id", directory_id}, {"files_updated", 0}, {"message", "Path unchanged"},
                    {"new_path", new_path}, {"old_path", old_path}};
    auto taken = c.prepare("SELECT COUNT(*) FROM watch_directories WHERE path = ?1 AND id != ?2");
    if (taken && taken->bind(1, std::string_view(new_path)) && taken->bind(2, directory_id) &&
        taken->step().value_or(false) && taken->column_int64(0) > 0)
        return std::unexpected(ApiError::bad_request("Another directory already uses this path"));
    if (taken) *taken = db::Statement();

    TRY_WITH(pool, db::get_directory_db(library->directory_dbs, directory_id), ApiError::internal);
    TRY_WITH(directory, pool.get(), pool_error);
    auto& d = directory.get();
    TRY_DB(tx, db::Transaction::begin(d));
    const auto old_prefix = folder_prefix(old_path), new_prefix = folder_prefix(new_path);
    const auto prefix_length = characters(old_prefix);
    auto rewritten = db::execute_bound(d,
                                       "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2) "
                                       "WHERE substr(original_path, 1, ?3) = ?4",
                                       std::string_view(new_prefix), prefix_length + 1, prefix_length,
                                       std::string_view(old_prefix));
    if (!rewritten) return std::unexpected(db_error(rewritten.error()));
    const auto files_updated = d.changes();
    TRY_DB_OK(db::execute_bound(c, "UPDATE watch_directories SET path = ?1 WHERE id = ?2", std::string_view(new_path),
                                directory_id));
    if (auto committed = tx.commit(); !committed) {
        (void)db::execute_bound(c, "UPDATE watch_directories SET path = ?1 WHERE id = ?2", std::string_view(old_path),
                                directory_id);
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
    auto work = [state, library = *library, id = address->directory_id,
                 path = services::lossy_path_text(canonical.native())] {
        return change_directory_path(state, library, id, path);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
