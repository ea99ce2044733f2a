/*
 * Finds libraries, directory databases and images, and decides what a client may see of them.
 * Visibility starts from the peer's address and the family-mode lock and becomes a
 * `DirectoryVisibility`; `find_image_directory` and the thumbnail check use it to skip directories
 * before asking their databases. Images sit in one database per directory and also in the
 * library's main database, so the searches by hash ask the directories first and the main one
 * last. Most lookups hand errors to the caller, while `library_image_visible` and
 * `thumbnail_in_view` turn trouble into a no.
 */
#include "state/lookups.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/watch_directories.hpp"
#include "util/log.hpp"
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
    // `stat` follows symbolic links, so a link to a regular file counts. Any failure of the call,
    // a missing permission included, reads as "does not exist".
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

util::ApiResult<db::PooledConnection> directory_connection(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), util::ApiError::internal);
    TRY_WITH(connection, pool.get(), pool_error);
    return connection;
}

util::ApiResult<db::PooledConnection> existing_directory_connection(const db::Library& library,
                                                                    std::int64_t directory_id) {
    // The file is checked before a pool is asked for, so an id without a database ends as 404 here
    // and not as an internal error from the opening.
    if (!directory_db_exists(library.directory_dbs.directories_folder(), directory_id))
        return std::unexpected(util::ApiError::not_found("Directory not found"));
    return directory_connection(library, directory_id);
}

util::ApiResult<std::string> read_image_file_hash(db::Connection& connection, std::int64_t image_id) {
    // Asked on every media and thumbnail request: the statement is kept with the connection.
    TRY_DB(cached, connection.cached("SELECT file_hash FROM images WHERE id = ?1"));
    db::Statement& statement = *cached;
    // All exits of the lambda lead to the reset below; without it the cached statement would stay
    // in mid-step on a connection that others use next.
    auto answer = [&]() -> util::ApiResult<std::string> {
        TRY_DB_OK(statement.bind(1, image_id));
        TRY_DB(row, statement.step());
        if (!row) return std::unexpected(util::ApiError::not_found("Image not found"));
        // A NULL or a blob is reported as a database error, so a caller never takes an empty
        // string for a real hash.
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
    // The first admitted directory that holds the id wins. With databases 3 and 7 and only 7
    // admitted, 3 is passed over unasked and the answer is 7 or nothing.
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
    // The lock is read once into `view`, so the shortcut and the query below judge by the same
    // value even if family mode is switched in between.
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
    // A directory hidden from the client gets the same 404 text as one that does not exist, so the
    // answer does not tell the two apart.
    if (!visible.admits(directory_id)) return std::unexpected(util::ApiError::not_found("Directory not found"));
    return existing_directory_connection(library, directory_id);
}

// An image in the main database can have files from several watched directories, and one admitted
// directory is enough to show it. Records without a directory are left out, so an image with no
// others stays hidden from a restricted client.
bool library_image_visible(db::Connection& library_connection, std::int64_t image_id,
                           const DirectoryVisibility& visible) {
    if (visible.unrestricted) return true;
    auto statement = library_connection.prepare(
        "SELECT watch_directory_id FROM image_files WHERE image_id = ?1 AND watch_directory_id IS NOT NULL");
    if (!statement || !statement->bind(1, image_id)) return false;
    // The loop ends on the last row and on a failed step alike; both lead to the `false` below, so
    // an error hides the image.
    for (auto row = statement->step(); row && *row; row = statement->step())
        if (visible.admits(statement->column_int64(0))) return true;
    return false;
}

util::ApiResult<bool> library_has_file_hash(const db::Library& library, std::string_view file_hash) {
    // A database that cannot be asked is no "no": the caller would remove a thumbnail still in use.
    auto holds = [&](db::Connection& connection) -> util::ApiResult<bool> {
        // The row's existence is the whole answer, so the reader ignores its column and `found` is
        // empty only when no image has the hash.
        TRY_DB(found, db::query_one(
                          connection, "SELECT 1 FROM images WHERE file_hash = ?1 LIMIT 1",
                          [](db::Statement&) { return true; }, file_hash));
        return found.has_value();
    };
    // No visibility applies here: a thumbnail is in use even if the only image behind it lies in a
    // directory some clients cannot see.
    for (auto directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        TRY(connection, directory_connection(library, directory_id));
        TRY(held, holds(connection.get()));
        if (held) return true;
    }
    // Images moved into the main database share the same thumbnails and previews.
    TRY_WITH(connection, library.pool.get(), pool_error);
    return holds(connection.get());
}

namespace {

// The hash part of a thumbnail's file name: at most 16 letters or digits before ".webp".
std::optional<std::string_view> thumbnail_hash_part(std::string_view name) {
    constexpr std::string_view kExtension = ".webp";
    if (!name.ends_with(kExtension)) return std::nullopt;
    name.remove_suffix(kExtension.size());
    // The length is tested after the extension is gone: a name of 21 characters leaves 16 and
    // passes, while ".webp" alone leaves nothing and is refused.
    if (name.empty() || name.size() > 16) return std::nullopt;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return name;
}

// The ids of the images on `connection` whose hash gives a thumbnail of this name.  The pattern
// holds letters and digits only, so it has no glob signs of its own; it lets an index on the hash
// narrow the search before the exact test.
constexpr std::string_view kImagesOfThumbnail =
    "SELECT id FROM images WHERE file_hash GLOB ?1 || '*' AND substr(file_hash, 1, 16) = ?1";

// The exact test in the query matters for short names: "abcd" matches the pattern for a hash
// "abcdef", but `substr` gives "abcdef" and the row is dropped. A part under 16 characters
// therefore only finds a hash that is exactly that text.
util::ApiResult<bool> holds_thumbnail(db::Connection& connection, std::string_view hash_part) {
    TRY_DB(found, db::query_one(
                      connection, std::string(kImagesOfThumbnail) + " LIMIT 1", [](db::Statement&) { return true; },
                      hash_part));
    return found.has_value();
}

util::ApiResult<bool> library_table_shows(db::Connection& connection, std::string_view hash_part,
                                          const DirectoryVisibility& visible) {
    // No LIMIT here, unlike in `holds_thumbnail`: several images can share the 16 characters, and
    // the first may be hidden while a later one is visible.
    TRY_DB(statement, connection.prepare(kImagesOfThumbnail));
    TRY_DB_OK(statement.bind(1, hash_part));
    std::vector<std::int64_t> ids;
    for (;;) {
        TRY_DB(row, statement.step());
        if (!row) break;
        ids.push_back(statement.column_int64(0));
    }
    for (auto id : ids)
        if (library_image_visible(connection, id, visible)) return true;
    return false;
}

// In a directory database a hit settles the matter, since the whole directory was admitted
// beforehand. The main database mixes images of many directories, so there each hit is tested by
// its own file records.
util::ApiResult<bool> thumbnail_shown_to(const AppState& state,
                                         const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                         std::string_view hash_part) {
    // Only the primary library is searched, so a thumbnail whose image is known to a mounted
    // library alone is not shown.
    auto library = resolve_library(state, "primary");
    if (!library) return false;
    TRY(visible, client_visible_directories(state, peer, *library));
    for (auto directory_id : db::list_directory_db_ids(library->directory_dbs.directories_folder())) {
        if (!visible.admits(directory_id)) continue;
        TRY(connection, directory_connection(*library, directory_id));
        TRY(held, holds_thumbnail(connection.get(), hash_part));
        if (held) return true;
    }
    TRY_WITH(connection, library->pool.get(), pool_error);
    return library_table_shows(connection.get(), hash_part, visible);
}

}  // namespace

bool thumbnail_in_view(const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                       std::string_view name) {
    auto hash_part = thumbnail_hash_part(name);
    // A name of the wrong shape is refused before any database is opened.
    if (!hash_part) return false;
    auto shown = thumbnail_shown_to(state, peer, *hash_part);
    // An error is logged and answered as "not in view", because the search could not establish
    // that the client may see the image.
    if (!shown) {
        util::log::warn("mirrowdale_lib::state", "[Thumbnails] {} is withheld: {}", name, shown.error());
        return false;
    }
    return *shown;
}

util::ApiResult<std::optional<std::filesystem::path>> watched_directory_root(db::Connection& library_connection,
                                                                             std::int64_t directory_id) {
    TRY_DB(path, db::find_watch_directory(library_connection, "path", directory_id,
                                          [](db::Statement& s) -> std::optional<std::string> {
                                              if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                                              return s.column_string(0);
                                          }));
    // The outer optional is empty when no such directory is recorded, the inner one when its path
    // is not text; both give no root.
    if (!path || !*path) return std::nullopt;
    std::error_code ec;
    // `canonical` resolves links and needs the folder to exist, so a removed or unmounted
    // directory gives no root rather than an error.
    auto root = std::filesystem::canonical(std::filesystem::path(std::move(**path)), ec);
    if (ec) return std::nullopt;
    return root;
}

}  // namespace mirrowdale::state
