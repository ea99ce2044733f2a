#include "state/lookups.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/watch_directories.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

using util::db_error;
using util::pool_error;

util::ApiResult<db::LibraryRef> find_library(const AppState& state, std::string_view library_id) {
    if (auto library = resolve_library(state, library_id)) return library;
    return std::unexpected(util::ApiError::not_found(fmt::format("Library '{}' not found or not mounted", library_id)));
}

bool directory_db_exists(const std::filesystem::path& directories_folder, std::int64_t directory_id) {
    struct stat st {};
    auto file = directories_folder / fmt::format("{}.db", directory_id);
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

util::ApiResult<db::PooledConnection> directory_connection(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), util::ApiError::internal);
    TRY_WITH(connection, pool.get(), pool_error);
    return connection;
}

util::ApiResult<db::PooledConnection> existing_directory_connection(const db::Library& library,
                                                                    std::int64_t directory_id) {
    if (!directory_db_exists(library.directory_dbs.directories_folder(), directory_id))
        return std::unexpected(util::ApiError::not_found("Directory not found"));
    return directory_connection(library, directory_id);
}

util::ApiResult<std::string> read_image_file_hash(db::Connection& connection, std::int64_t image_id) {
    // Asked on every media and thumbnail request: the statement is kept with the connection.
    TRY_DB(cached, connection.cached("SELECT file_hash FROM images WHERE id = ?1"));
    db::Statement& statement = *cached;
    auto answer = [&]() -> util::ApiResult<std::string> {
        TRY_DB_OK(statement.bind(1, image_id));
        TRY_DB(row, statement.step());
        if (!row) return std::unexpected(util::ApiError::not_found("Image not found"));
        if (statement.column_type(0) != SQLITE_TEXT) return std::unexpected(db_error("file_hash is not text"));
        return statement.column_string(0);
    }();
    statement.reset();
    return answer;
}

util::ApiResult<std::string> resolve_image_file_hash(const db::Library& library, std::int64_t directory_id,
                                                     std::int64_t image_id) {
    TRY(connection, existing_directory_connection(library, directory_id));
    return read_image_file_hash(connection.get(), image_id);
}

util::ApiResult<std::optional<std::int64_t>> find_image_directory(const db::Library& library, std::int64_t image_id,
                                                                  const DirectoryVisibility& visible) {
    for (auto directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        if (!visible.admits(directory_id)) continue;
        // A database that cannot be asked is an error, never a directory passed over: the image
        // could be there, and a later one could hold another of the same id.
        TRY_DB(found, db::directory_holds_image(library.directory_dbs, directory_id, image_id));
        if (found) return directory_id;
    }
    return std::nullopt;
}

ClientView client_view(const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    auto address = peer ? peer->address() : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    return {server::classify_client_zone(address), state->family_mode_locked.load()};
}

util::ApiResult<DirectoryVisibility> client_visible_directories(
    const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, const db::Library& library) {
    const ClientView view = client_view(state, peer);
    if (view.sees_all()) return DirectoryVisibility::all();
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_WITH(visible, query_visible_directories(connection.get(), view.zone, view.locked), util::ApiError::internal);
    return visible;
}

util::ApiResult<db::PooledConnection> visible_directory_connection(
    const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, const db::Library& library,
    std::int64_t directory_id) {
    TRY(visible, client_visible_directories(state, peer, library));
    if (!visible.admits(directory_id)) return std::unexpected(util::ApiError::not_found("Directory not found"));
    return existing_directory_connection(library, directory_id);
}

bool library_image_visible(db::Connection& library_connection, std::int64_t image_id,
                           const DirectoryVisibility& visible) {
    if (visible.unrestricted) return true;
    auto statement = library_connection.prepare(
        "SELECT watch_directory_id FROM image_files WHERE image_id = ?1 AND watch_directory_id IS NOT NULL");
    if (!statement || !statement->bind(1, image_id)) return false;
    for (auto row = statement->step(); row && *row; row = statement->step())
        if (visible.admits(statement->column_int64(0))) return true;
    return false;
}

util::ApiResult<bool> library_has_file_hash(const db::Library& library, std::string_view file_hash) {
    // A database that cannot be asked is no "no": the caller would remove a thumbnail still in use.
    auto holds = [&](db::Connection& connection) -> util::ApiResult<bool> {
        TRY_DB(found, db::query_one(
                          connection, "SELECT 1 FROM images WHERE file_hash = ?1 LIMIT 1",
                          [](db::Statement&) { return true; }, file_hash));
        return found.has_value();
    };
    for (auto directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        TRY(connection, directory_connection(library, directory_id));
        TRY(held, holds(connection.get()));
        if (held) return true;
    }
    // Images moved into the main database share the same thumbnails and previews.
    TRY_WITH(connection, library.pool.get(), pool_error);
    return holds(connection.get());
}

util::ApiResult<std::optional<std::filesystem::path>> watched_directory_root(db::Connection& library_connection,
                                                                             std::int64_t directory_id) {
    TRY_DB(path, db::find_watch_directory(library_connection, "path", directory_id,
                                          [](db::Statement& s) -> std::optional<std::string> {
                                              if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                                              return s.column_string(0);
                                          }));
    if (!path || !*path) return std::nullopt;
    std::error_code ec;
    auto root = std::filesystem::canonical(std::filesystem::path(std::move(**path)), ec);
    if (ec) return std::nullopt;
    return root;
}

}  // namespace mirrowdale::state
