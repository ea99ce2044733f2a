#pragma once
// The look-ups every route family shares: the library a client names, a directory's database and
// the images in it, and which directories a client may see.
//
// Image ids are unique only inside one directory database, so every lookup names the library and
// the directory. A directory id that a client sends is checked with `directory_db_exists` before
// any pool is opened: opening the pool of an unknown id would create an empty database file.
// Everything that touches a database blocks: call it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "db/library.hpp"
#include "db/pool.hpp"
#include "server/auth/client_zone.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::state {

// "primary" (and the primary's uuid) select the primary library, any other id a mounted one;
// otherwise not found "Library '{}' not found or not mounted".
util::ApiResult<db::LibraryRef> find_library(const AppState& state, std::string_view library_id);

// Whether "{id}.db" exists in the folder as a file (links followed). Never opens or creates anything.
bool directory_db_exists(const std::filesystem::path& directories_folder, std::int64_t directory_id);

// A connection of the directory's database: the pool's own opening error, or "Connection pool
// error: {}". The caller has checked that the database file exists.
util::ApiResult<db::PooledConnection> directory_connection(const db::Library& library, std::int64_t directory_id);

// A connection of a directory's database once the directory is known to have one: "Directory not
// found" when it has none, then the errors of `directory_connection`.
util::ApiResult<db::PooledConnection> existing_directory_connection(const db::Library& library,
                                                                    std::int64_t directory_id);

// The image's stored content hash on an open directory connection: "Image not found" or
// "Database error: {}".
util::ApiResult<std::string> read_image_file_hash(db::Connection& connection, std::int64_t image_id);

// The current content hash of an image: "Directory not found" when the directory has no
// database, then the errors of `directory_connection` and `read_image_file_hash`.
util::ApiResult<std::string> resolve_image_file_hash(const db::Library& library, std::int64_t directory_id,
                                                     std::int64_t image_id);

// The first directory, in the listing order of the `directories` folder, whose database holds an
// image with this id, or nothing; directories outside `visible` are passed over. A directory
// database that cannot be opened or read answers its error.
util::ApiResult<std::optional<std::int64_t>> find_image_directory(
    const db::Library& library, std::int64_t image_id, const DirectoryVisibility& visible = DirectoryVisibility::all());

// What decides which directories a client may see: the zone of its address (none counts as a
// remote one) and the family-mode lock.
struct ClientView {
    server::ClientZone zone;
    bool locked;
    // Localhost with family mode unlocked sees every directory, with no query to ask.
    bool sees_all() const { return zone == server::ClientZone::Localhost && !locked; }
};
ClientView client_view(const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The directories of the library that this client may see, from its zone and the family-mode lock.
util::ApiResult<DirectoryVisibility> client_visible_directories(
    const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, const db::Library& library);

// `existing_directory_connection` for a client: "Directory not found" first when the directory is
// hidden from it, after the errors of `client_visible_directories`.
util::ApiResult<db::PooledConnection> visible_directory_connection(
    const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer, const db::Library& library,
    std::int64_t directory_id);

// Whether an image of `library.db`'s own table may be shown: always without restriction,
// otherwise when one of its file rows names a visible directory.
bool library_image_visible(db::Connection& library_connection, std::int64_t image_id,
                           const DirectoryVisibility& visible);

// Whether any image of the library — in a directory database or in `library.db`'s own table —
// holds the hash. A directory database that cannot be opened is an error (nothing may be removed
// on a guess), and so is a statement that fails.
util::ApiResult<bool> library_has_file_hash(const db::Library& library, std::string_view file_hash);

// Whether the file `name` of the primary library's thumbnails folder shows media this client may
// see: `name` is "{hash}.webp" as thumbnails are named, and some image of a visible directory
// database, or of `library.db`'s own table with a file row in a visible directory, holds a hash
// of that name.  A name of any other form shows nothing; nor does a database that cannot be
// asked, so a fault never hands out a hidden picture.
bool thumbnail_in_view(const AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                       std::string_view name);

// The canonical root of a watched directory of the library, from `watch_directories.path`:
// nothing when there is no such row, its path is not text or does not resolve, and "Database
// error: {}" when the row cannot be read (no caller may take that for a folder that is not there).
util::ApiResult<std::optional<std::filesystem::path>> watched_directory_root(db::Connection& library_connection,
                                                                             std::int64_t directory_id);

}  // namespace mirrowdale::state
