// GET  /api/libraries          the primary library, then every registered one in mount order
// GET  /api/libraries/{uuid}   one library ("primary" or its own uuid name the primary)
// POST /api/libraries          register a library folder (or lay out a new one) and mount it
//
// A registered folder is stored by its canonical absolute path, so the same folder named twice
// is one folder, and the primary library is recognised by what it is (the same folder, or a copy
// carrying its identity), never by how its path is spelled.  Only the host machine may name a
// folder to register.

#include <system_error>

#include "routes/host_paths.hpp"
#include "routes/libraries/mod.hpp"
#include "routes/libraries/records.hpp"
#include "routes/libraries/routes.hpp"
#include "routes/prelude.hpp"

#include "util/try.hpp"

namespace mirrowdale::routes::libraries {

namespace {

// Path and name are required. The two defaulted flags get their fallback values in
// add_library_handler, so a changed default must be changed there.
const util::Record kAddLibraryRequest{"AddLibraryRequest",
                                      {{"path", util::FieldKind::String},
                                       {"name", util::FieldKind::String},
                                       {"auto_mount", util::FieldKind::Boolean, util::Presence::Defaulted},
                                       {"create_new", util::FieldKind::Boolean, util::Presence::Defaulted}}};

struct AddLibrary {
    std::string path;
    std::string name;
    bool auto_mount = true;
    bool create_new = false;
};

// A failure to read the primary library's figures or the rows fails the whole list, whereas a
// registered library that cannot be read still appears, with null stats.
ApiResult<> list_libraries(const state::AppState& state) {
    const auto& primary = *state->libraries->primary();
    TRY_WITH(connection, primary.pool.get(), pool_error);
    TRY(stats, collect_library_stats(primary));
    json libraries = json::array({primary_library_json(primary, std::move(stats))});
    TRY(records, read_records(connection.get()));
    for (const auto& record : records) libraries.push_back(registered_library_json(*state->libraries, record));
    return json{{"libraries", std::move(libraries)}};
}

// The primary library is answered from the registry, because a lookup of its uuid among the rows
// would find nothing.
ApiResult<> library_details(const state::AppState& state, const std::string& uuid) {
    if (names_primary(state, uuid)) {
        const auto& primary = *state->libraries->primary();
        TRY(stats, collect_library_stats(primary));
        return primary_library_json(primary, std::move(stats));
    }
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    TRY(record, read_record(connection.get(), uuid));
    return registered_library_json(*state->libraries, record);
}

// A missing path sets the error code just as a denied one does, so both count as unreachable.
bool reachable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// Compares what the paths lead to, not their spelling, so a symbolic link to the primary folder is
// recognised. A path that does not exist yet gives false, which lets a folder that is still to be
// created pass.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Opens the folder without registering it, so the caller can still refuse the result. Creating and
// opening differ in their checks: a new library needs no library.db beforehand, while an existing
// one must have it, or the request is refused before open_library is called.
ApiResult<db::Library> open_folder(const AddLibrary& request) {
    const fs::path path(request.path);
    if (request.create_new) {
        std::error_code ec;
        // An existing folder is no error here, so create_new also accepts one that is already
        // there.
        fs::create_directories(path, ec);
        if (ec) return std::unexpected(ApiError::internal(fmt::format("Failed to create library: {}", ec.message())));
        auto library = db::open_library(path, request.name);
        if (!library) return std::unexpected(ApiError::internal(fmt::format("Failed to create library: {}", library.error())));
        return std::move(*library);
    }
    if (!reachable(path)) return std::unexpected(ApiError::bad_request(fmt::format("Path does not exist: {}", request.path)));
    if (!reachable(path / "library.db"))
        return std::unexpected(ApiError::bad_request(fmt::format("No library.db found at: {}", request.path)));
    auto library = db::open_library(path, request.name);
    if (!library) return std::unexpected(ApiError::internal(fmt::format("Failed to open library: {}", library.error())));
    return std::move(*library);
}

// Falls back to 0 when the query fails or the number does not fit the 32-bit column value: 5 is
// returned as 5, but 2147483648 is one above INT32_MAX and gives 0. Registration thus never fails
// over its place in the list.
std::int32_t next_mount_order(db::Connection& connection) {
    auto next = db::next_library_mount_order(connection);
    if (!next || *next < INT32_MIN || *next > INT32_MAX) return 0;
    return static_cast<std::int32_t>(*next);
}

// Checks the folder, opens it, checks its identity, stores the row and only then puts the library
// into the registry. Each error return comes before register_library, so a refused request mounts
// nothing, though with create_new the folder may already have been created.
ApiResult<> add_library(const state::AppState& state, const AddLibrary& request) {
    const auto& primary = *state->libraries->primary();
    const ApiError is_primary = ApiError::bad_request("Cannot register the primary library as an auxiliary library");
    // A relative path would depend on the server's working directory, so it is refused before any
    // file access.
    if (!fs::path(request.path).is_absolute())
        return std::unexpected(ApiError::bad_request(fmt::format("Library path must be absolute: {}", request.path)));
    // Before anything is opened: the primary's own database is never opened a second time here.
    if (same_folder(request.path, primary.root)) return std::unexpected(is_primary);
    TRY(library, open_folder(request));
    // Catches a copy of the primary library in another folder, which same_folder cannot see. It
    // has to wait until the folder is open, because the uuid is read from there.
    if (library.uuid == primary.uuid) return std::unexpected(is_primary);

    TRY_WITH(connection, primary.pool.get(), pool_error);
    // The uuid decides whether a library is already registered, so a known library is refused even
    // when it is named by a different path.
    TRY_DB(known, db::mounted_library_known(connection.get(), library.uuid));
    if (known)
        return std::unexpected(
            ApiError::bad_request(fmt::format("Library with UUID '{}' is already registered", library.uuid)));

    // Taken from the opened library rather than from the request, so the row and the answer hold
    // the same path.
    const std::string stored_path = library.root.string();
    // The row is written before the library is registered; if the insert fails, the library is
    // dropped and not left mounted without a row.
    TRY_DB_OK(db::insert_mounted_library(connection.get(), library.uuid, request.name, stored_path, request.auto_mount,
                                         next_mount_order(connection.get())));
    // Built before the move below, since it still needs library.uuid.
    json answer{{"message", request.create_new ? "Library created and mounted" : "Library registered and mounted"},
                {"mounted", true},
                {"name", request.name},
                {"path", stored_path},
                {"uuid", library.uuid}};
    state->libraries->register_library(std::move(library));
    return answer;
}

}  // namespace

boost::asio::awaitable<http::Response> list_libraries_handler(http::Request&, state::AppState& state) {
    auto work = [state] { return list_libraries(state); };
    co_return finish(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> get_library_details(http::Request& request, state::AppState& state) {
    auto uuid = server::path_text(request, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto work = [state, uuid = *uuid] { return library_details(state, uuid); };
    co_return finish(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> add_library_handler(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kAddLibraryRequest);
    if (!body) co_return std::move(body.error());
    // Asked before the blocking work starts, so a refused client causes no folder to be probed,
    // created or opened.
    if (auto refused = routes::host_path_refusal(request, state)) co_return server::api_error_response(*refused);
    // The defaults for absent flags are applied here: a body with only path and name registers an
    // existing folder with auto_mount on.
    AddLibrary add{(*body)["path"].get<std::string>(), (*body)["name"].get<std::string>(), body->value("auto_mount", true),
                   body->value("create_new", false)};
    auto work = [state, add = std::move(add)] { return add_library(state, add); };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::libraries
