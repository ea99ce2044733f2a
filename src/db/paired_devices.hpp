#pragma once
// The `paired_devices` of library.db as the host's device list shows and revokes them, with the
// audit line and the open grants a revocation touches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

struct PairedDevice {
    std::string device_id, display_name, fingerprint, created_at;
    std::optional<std::string> last_seen_at, revoked_at;
};

// Every device, revoked ones included, newest first.  A row whose id, name, fingerprint or
// creation time is not a text is an error ("column N is not text"), never left out.
Result<std::vector<PairedDevice>> list_paired_devices(Connection& connection);

// Revokes the device now unless it already was; the number of rows changed.
Result<int> revoke_paired_device(Connection& connection, std::string_view device_id);
Result<void> audit_device_revoked(Connection& connection, std::string_view device_id, std::string_view detail);
// Deletes the grants the device vouched for that were not spent.
Result<void> delete_open_grants_of_device(Connection& connection, std::string_view device_id);

}  // namespace mirrowdale::db
