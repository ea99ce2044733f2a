#pragma once
// What the single-image routes share: their query, the choice of library, the per-directory
// lookups and the directory visibility of a client.
//
// Image ids are unique only inside one directory database, so every lookup names the library and
// the directory. A directory id that a client sends is checked with `directory_db_exists` before
// any pool is opened: opening the pool of an unknown id would create an empty database file.
// Everything that touches a database blocks: call it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/library.hpp"
#include "db/pool.hpp"
#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::images {

using util::db_error;
using util::pool_error;

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::images::single";

// A signed 64-bit decimal with an optional leading "+" or "-".
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The decoded query of a request, read by key. A key the route knows given twice, or a value that
// does not fit its type, is refused before the handler's own checks, with a plain-text 400 that
// begins "Failed to deserialize query string". Unknown keys are ignored.
class QueryFields {
public:
    static std::expected<QueryFields, http::Response> read(const http::Request& request,
                                                           std::initializer_list<std::string_view> known);

    std::optional<std::string> text(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, http::Response> integer(std::string_view key) const;
    // Exactly "true" or "false".
    std::expected<std::optional<bool>, http::Response> boolean(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The query of the file, thumbnail, favourite and preview routes.
struct ImageFileQuery {
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<std::string> file_hash;
};

std::expected<ImageFileQuery, http::Response> parse_image_file_query(const http::Request& request);

// What the file, thumbnail and favourite routes need to find their image: the path's image id,
// then the query with its directory and library. The refusals of `server::path_int` and
// `parse_image_file_query`, then 400 "directory_id is required" and "library_id is required".
struct ImageFileRequest {
    std::int64_t image_id;
    std::int64_t directory_id;
    std::string library_id;
    std::optional<std::string> file_hash;
};

std::expected<ImageFileRequest, http::Response> read_image_file_request(const http::Request& request);

// A closure's outcome after its hop to the blocking pool; a failed hop is "Task join error: {}".
template <class T>
util::ApiResult<T> joined_result(util::Joined<util::ApiResult<T>> joined) {
    if (!joined) return std::unexpected(util::ApiError::internal(std::move(joined.error())));
    return std::move(*joined);
}

// "primary" (and the primary's uuid) select the primary library, any other id a mounted one;
// otherwise not found "Library '{}' not found or not mounted".
util::ApiResult<db::LibraryRef> find_library(const state::AppState& state, std::string_view library_id);

// Whether "{id}.db" exists in the folder (links followed). Never opens or creates anything.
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
// image with this id; directories outside `visible` are passed over. Never fails.
std::optional<std::int64_t> find_image_directory(const db::Library& library, std::int64_t image_id,
                                                 const state::DirectoryVisibility& visible =
                                                     state::DirectoryVisibility::all());

// What decides which directories a client may see: the zone of its address (none counts as a
// remote one) and the family-mode lock.
struct ClientView {
    server::ClientZone zone;
    bool locked;
    // Localhost with family mode unlocked sees every directory, with no query to ask.
    bool sees_all() const { return zone == server::ClientZone::Localhost && !locked; }
};
ClientView client_view(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The directories of the library that this client may see, from its zone and the family-mode lock.
util::ApiResult<state::DirectoryVisibility> client_visible_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library);

// `existing_directory_connection` for a client: "Directory not found" first when the directory is
// hidden from it, after the errors of `client_visible_directories`.
util::ApiResult<db::PooledConnection> visible_directory_connection(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library, std::int64_t directory_id);

// Whether an image of `library.db`'s own table may be shown: always without restriction,
// otherwise when one of its file rows names a visible directory.
bool library_image_visible(db::Connection& library_connection, std::int64_t image_id,
                           const state::DirectoryVisibility& visible);

// Whether any image of the library — in a directory database or in `library.db`'s own table —
// holds the hash. A directory database that cannot be opened is an error (nothing may be removed
// on a guess); a statement that fails counts as no row there.
util::ApiResult<bool> library_has_file_hash(const db::Library& library, std::string_view file_hash);

// The canonical root of a watched directory of the library, from `watch_directories.path`.
std::optional<std::filesystem::path> watched_directory_root(db::Connection& library_connection,
                                                            std::int64_t directory_id);

// Client text made safe for one log line: control bytes and backslashes are written as escapes.
std::string escape_for_log(std::string_view text);

}  // namespace mirrowdale::routes::images
