// POST   /api/libraries/{uuid}/mount     open a registered folder and put it into the registry
// POST   /api/libraries/{uuid}/unmount   take it out of the registry (the row stays)
// PATCH  /api/libraries/{uuid}           change the stored name or auto-mount flag
// DELETE /api/libraries/{uuid}           unmount and forget the row; nothing on disk is removed
//
// A mount opens only the folder the row was registered for: the identity the folder carries in
// its settings.json must be the row's uuid, so a different library that now sits at the same
// path (a swapped drive, a restored backup of another library) is refused instead of being served
// under the wrong name.

#include <system_error>

#include "db/mounted_libraries.hpp"
#include "routes/libraries/mod.hpp"
#include "routes/libraries/records.hpp"
#include "routes/libraries/routes.hpp"
#include "routes/prelude.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::libraries {

namespace {

// Both fields are optional, so a body that carries neither is still accepted; update() therefore
// tests for each key before it reads the value.
const util::Record kUpdateLibraryRequest{"UpdateLibraryRequest",
                                         {{"name", util::FieldKind::String, util::Presence::Optional},
                                          {"auto_mount", util::FieldKind::Boolean, util::Presence::Optional}}};

// Goes from the row to the folder to the registry, and every refusal returns before
// register_library, so a failed mount leaves the set of open libraries as it was. It queries the
// database and opens files, which is why the handler runs it through util::blocking.
ApiResult<> mount(const state::AppState& state, const std::string& uuid) {
    auto& registry = *state->libraries;
    // The primary library has no row, so without this test the lookup below would answer that it
    // is not registered. A repeated mount also ends here, with success and without opening the
    // folder again.
    if (registry.is_library_mounted(uuid) || names_primary(state, uuid))
        return json{{"message", "Library is already mounted"}, {"mounted", true}};
    TRY_WITH(connection, registry.primary()->pool.get(), pool_error);
    auto not_registered = ApiError::not_found(fmt::format("Library '{}' not registered", uuid));
    TRY_DB(location, db::mounted_library_location(connection.get(), uuid));
    if (!location) return std::unexpected(not_registered);
    const std::string name = location->name, path = location->path;

    std::error_code ec;
    // The overload with an error code turns an unplugged drive or a denied path into a bad request
    // instead of an exception. A failure of open_library after this check is reported as an
    // internal error instead.
    if (!fs::is_regular_file(fs::path(path) / "library.db", ec) || ec)
        return std::unexpected(ApiError::bad_request(fmt::format("Library database is unavailable at: {}", path)));
    auto library = db::open_library(path, name);
    if (!library) return std::unexpected(ApiError::internal(fmt::format("Failed to open library: {}", library.error())));
    // The folder's identity is known only once it is open. On a mismatch the library just opened
    // is dropped when the function returns and never enters the registry.
    if (library->uuid != uuid)
        return std::unexpected(ApiError::bad_request(
            fmt::format("The library at {} is '{}', not the registered library '{}'", path, library->uuid, uuid)));
    // The library is moved from here, so the lines below use uuid and name rather than its fields.
    // The mount time is noted only after registration, and the result of that write is discarded
    // because the library is already mounted by then.
    registry.register_library(std::move(*library));
    (void)db::note_library_mounted_now(connection.get(), uuid);
    return json{{"message", fmt::format("Library '{}' mounted", name)}, {"mounted", true}};
}

// Changes only the row; the registry entry of an open library is not touched.
// registered_library_json takes the name from the row, so listings show the new name without a
// remount.
ApiResult<> update(const state::AppState& state, const std::string& uuid, const json& body) {
    if (names_primary(state, uuid))
        return std::unexpected(ApiError::bad_request("Cannot modify the primary library via this endpoint"));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    auto& c = connection.get();
    // Looked up before either write, so an unknown uuid is answered as not found even when the
    // body names no field to change.
    TRY_DB(known, db::mounted_library_known(c, uuid));
    if (!known) return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found", uuid)));
    if (body.contains("name")) {
        // get_ref throws on a value that is not a string, so this relies on the handler having
        // read the body against kUpdateLibraryRequest.
        TRY_DB_OK(db::rename_mounted_library(c, uuid, body["name"].get_ref<const std::string&>()));
    }
    if (body.contains("auto_mount")) {
        TRY_DB_OK(db::set_library_auto_mount(c, uuid, body["auto_mount"].get<bool>()));
    }
    return json{{"updated", true}, {"uuid", uuid}};
}

// Takes the library out of the registry before its row is deleted. The result of the unmount is
// ignored, because a registered library that is not open must be removable too; whether the uuid
// was known is decided by the number of deleted rows.
ApiResult<> unregister(const state::AppState& state, const std::string& uuid) {
    if (names_primary(state, uuid)) return std::unexpected(ApiError::bad_request("Cannot remove the primary library"));
    state->libraries->unmount_library(uuid);
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    TRY_DB(forgotten, db::forget_mounted_library(connection.get(), uuid));
    if (forgotten == 0) return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found", uuid)));
    return json{{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}};
}

}  // namespace

boost::asio::awaitable<http::Response> mount_library_handler(http::Request& request, state::AppState& state) {
    auto uuid = server::path_text(request, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    // The lambda holds its own copies of state and uuid, so the blocking work does not depend on
    // references into the request. It is given a name first to keep temporaries with destructors
    // out of the co_await expression.
    auto work = [state, uuid = *uuid] { return mount(state, uuid); };
    co_return finish(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> unmount_library_handler(http::Request& request, state::AppState& state) {
    auto uuid = server::path_text(request, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    if (names_primary(state, *uuid))
        co_return server::api_error_response(ApiError::bad_request("Cannot unmount the primary library"));
    // Unmounting a library that is not open is no error: the answer has mounted false either way,
    // and was_mounted tells the two cases apart.
    const bool was_mounted = state->libraries->unmount_library(*uuid);
    co_return server::json_result_response(json{{"message", was_mounted ? "Library unmounted" : "Library was not mounted"},
                                                {"mounted", false},
                                                {"was_mounted", was_mounted}});
}

boost::asio::awaitable<http::Response> update_library(http::Request& request, state::AppState& state) {
    auto uuid = server::path_text(request, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto body = server::read_json_body(request, kUpdateLibraryRequest);
    if (!body) co_return std::move(body.error());
    auto work = [state, uuid = *uuid, body = std::move(*body)] { return update(state, uuid, body); };
    co_return finish(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> unregister_library(http::Request& request, state::AppState& state) {
    auto uuid = server::path_text(request, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto work = [state, uuid = *uuid] { return unregister(state, uuid); };
    co_return finish(co_await util::blocking(std::move(work)));
}

// The placeholder must stay spelled {uuid}, since the handlers fetch it by that name with
// path_text.
void register_libraries_routes(server::Router& router) {
    router.get("/api/libraries", list_libraries_handler);
    router.post("/api/libraries", add_library_handler);
    router.get("/api/libraries/{uuid}", get_library_details);
    router.patch("/api/libraries/{uuid}", update_library);
    router.del("/api/libraries/{uuid}", unregister_library);
    router.post("/api/libraries/{uuid}/mount", mount_library_handler);
    router.post("/api/libraries/{uuid}/unmount", unmount_library_handler);
}

}  // namespace mirrowdale::routes::libraries
