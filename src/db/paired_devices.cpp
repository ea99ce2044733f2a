/*
 * Lists paired devices and holds the separate writes of a revocation: marking the device, adding
 * an audit line and deleting its unspent grants. No function here calls another or opens a
 * transaction, so a caller that needs these writes to stand or fall together must hold one around
 * them.
 */
#include "db/paired_devices.hpp"

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::db {

Result<std::vector<PairedDevice>> list_paired_devices(Connection& connection) {
    // Equal creation times fall back to the higher `rowid` first.
    TRY(statement, connection.prepare(
                       "SELECT device_id, display_name, public_key_fingerprint, created_at, last_seen_at, revoked_at "
                       "FROM paired_devices ORDER BY created_at DESC, rowid DESC"));
    std::vector<PairedDevice> devices;
    for (;;) {
        TRY(row, statement.step());
        if (!row) return devices;
        // Columns 4 and 5, the last-seen and revocation times, may be NULL and are not tested. One
        // bad row fails the whole list, devices already collected included.
        for (int column = 0; column < 4; ++column)
            if (statement.column_type(column) != SQLITE_TEXT)
                return std::unexpected(fmt::format("column {} is not text", column));
        devices.push_back({statement.column_string(0), statement.column_string(1), statement.column_string(2),
                           statement.column_string(3), statement.column_optional_text(4),
                           statement.column_optional_text(5)});
    }
}

Result<int> revoke_paired_device(Connection& connection, std::string_view device_id) {
    // The NULL test keeps the first revocation time: a repeated call changes no row and answers 0.
    return execute_counted(
        connection,
        "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1 AND revoked_at IS NULL",
        device_id);
}

Result<void> audit_device_revoked(Connection& connection, std::string_view device_id, std::string_view detail) {
    return execute_bound(
        connection,
        "INSERT INTO device_pairing_audit (event_type, device_id, detail) VALUES ('device_revoked', ?1, ?2)", device_id,
        detail);
}

Result<void> delete_open_grants_of_device(Connection& connection, std::string_view device_id) {
    return execute_bound(connection,
                         "DELETE FROM device_pairing_grants WHERE authorized_by_device_id = ?1 AND consumed_at IS NULL",
                         device_id);
}

}  // namespace mirrowdale::db
