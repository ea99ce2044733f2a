// GET /api/device-pairing/devices and DELETE /api/device-pairing/devices/{device_id}: the host's
// list of paired devices (revoked ones included, newest first) and their revocation.  A revoked
// device's token is refused from its next request on, and the grants it had issued that are still
// open are deleted.  Host machine only (the access-control layer).

#include "db/paired_devices.hpp"
#include "routes/device_pairing/handlers.hpp"
#include "routes/prelude.hpp"

#include "routes/device_pairing/support.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::device_pairing {
namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

ApiResult<json> list_blocking(const state::AppState& state) {
    TRY(conn, primary_connection(state));
    TRY_DB(listed, db::list_paired_devices(conn.get()));
    json devices = json::array();
    for (const auto& device : listed)
        devices.push_back(json{{"deviceId", device.device_id},
                               {"displayName", device.display_name},
                               {"publicKeyFingerprint", device.fingerprint},
                               {"createdAt", device.created_at},
                               {"lastSeenAt", optional_text(device.last_seen_at)},
                               {"revokedAt", optional_text(device.revoked_at)}});
    return json{{"devices", std::move(devices)}};
}

ApiResult<json> revoke_blocking(const state::AppState& state, const std::string& device_id) {
    TRY(conn, primary_connection(state));
    auto& db = conn.get();
    TRY_DB(revoked, db::revoke_paired_device(db, device_id));
    if (revoked == 0) return std::unexpected(ApiError::not_found("Paired device does not exist or is already revoked"));
    TRY_DB_OK(db::audit_device_revoked(db, device_id, "revoked from host settings"));
    TRY_DB_OK(db::delete_open_grants_of_device(db, device_id));
    return json{{"success", true}};
}

}  // namespace

asio::awaitable<http::Response> list_paired_devices(http::Request&, state::AppState& state) {
    auto work = [state] { return list_blocking(state); };
    co_return respond(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> revoke_paired_device(http::Request& req, state::AppState& state) {
    auto id = server::path_text(req, "device_id");
    if (!id) co_return std::move(id.error());
    auto work = [state, id = *id] { return revoke_blocking(state, id); };
    co_return respond(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::device_pairing
