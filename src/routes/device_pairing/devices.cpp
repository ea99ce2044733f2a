// GET /api/device-pairing/devices and DELETE /api/device-pairing/devices/{device_id}: the host's
// list of paired devices (revoked ones included, newest first) and their revocation.  A revoked
// device's token is refused from its next request on, and the grants it had issued that are still
// open are deleted.  Host machine only (the access-control layer).

#include "routes/device_pairing/handlers.hpp"
#include "routes/prelude.hpp"

#include "routes/device_pairing/support.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::device_pairing {
namespace {

ApiResult<json> list_blocking(const state::AppState& state) {
    TRY(conn, primary_connection(state));
    TRY_DB(statement,
           conn.get().prepare(
               "SELECT device_id, display_name, public_key_fingerprint, created_at, last_seen_at, revoked_at "
               "FROM paired_devices ORDER BY created_at DESC, rowid DESC"));
    json devices = json::array();
    while (true) {
        TRY_DB(row, statement.step());
        if (!row) break;
        for (int column = 0; column < 4; ++column) {
            if (statement.column_type(column) != SQLITE_TEXT) {
                return std::unexpected(db_error(fmt::format("column {} is not text", column)));
            }
        }
        auto optional = [&](int column) -> json {
            auto value = statement.column_optional_text(column);
            return value ? json(*value) : json(nullptr);
        };
        devices.push_back(json{{"deviceId", statement.column_string(0)},
                               {"displayName", statement.column_string(1)},
                               {"publicKeyFingerprint", statement.column_string(2)},
                               {"createdAt", statement.column_string(3)},
                               {"lastSeenAt", optional(4)},
                               {"revokedAt", optional(5)}});
    }
    return json{{"devices", std::move(devices)}};
}

ApiResult<json> revoke_blocking(const state::AppState& state, const std::string& device_id) {
    TRY(conn, primary_connection(state));
    auto& db = conn.get();
    auto revoked = db::execute_bound(
        db, "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1 AND revoked_at IS NULL",
        std::string_view(device_id));
    if (!revoked) return std::unexpected(db_error(revoked.error()));
    if (db.changes() == 0)
        return std::unexpected(ApiError::not_found("Paired device does not exist or is already revoked"));
    auto audit = db::execute_bound(
        db, "INSERT INTO device_pairing_audit (event_type, device_id, detail) VALUES ('device_revoked', ?1, ?2)",
        std::string_view(device_id), std::string_view("revoked from host settings"));
    if (!audit) return std::unexpected(db_error(audit.error()));
    auto grants = db::execute_bound(
        db, "DELETE FROM device_pairing_grants WHERE authorized_by_device_id = ?1 AND consumed_at IS NULL",
        std::string_view(device_id));
    if (!grants) return std::unexpected(db_error(grants.error()));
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
