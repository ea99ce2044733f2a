#pragma once
// The pairing grants of library.db and what their exchange writes: `device_pairing_grants`, the
// `paired_devices` a grant becomes, and the `device_pairing_audit` lines of both steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace mirrowdale::db {

// Deletes the grants that expired before `now` (unix seconds) or were spent.
Result<void> delete_spent_pairing_grants(Connection& connection, std::int64_t now);

// A grant is vouched for by an account or by a device: one of the two ids is set.
struct NewPairingGrant {
    std::string_view grant_id, secret_hash, session_id, display_name, signing_spki, fingerprint, challenge,
        authorized_by;
    std::int64_t expires_at;
    std::optional<std::int64_t> authorized_by_user_id;
    std::optional<std::string> authorized_by_device_id;
};
Result<void> insert_pairing_grant(Connection& connection, const NewPairingGrant& grant);

struct PairingGrant {
    std::string secret_hash, display_name, signing_spki, fingerprint, challenge;
    std::int64_t expires_at = 0;
    bool consumed = false;
    std::optional<std::int64_t> authorized_by_user_id;
    std::optional<std::string> authorized_by_device_id;
};
Result<std::optional<PairingGrant>> find_pairing_grant(Connection& connection, std::string_view grant_id);
// Marks the grant spent now, unless it already was.
Result<void> consume_pairing_grant(Connection& connection, std::string_view grant_id);

// Whether the device is paired and not revoked; whether the account is active with the write right.
Result<bool> device_may_vouch(Connection& connection, std::string_view device_id);
Result<bool> account_may_vouch(Connection& connection, std::int64_t user_id);

// Pairs the device of this fingerprint under `device_id`, or renews (and unrevokes) the one that
// already has it, taking the new id; answers the id the row holds, nothing when it is missing.
Result<std::optional<std::string>> pair_device(Connection& connection, std::string_view device_id,
                                               std::string_view display_name, std::string_view signing_spki,
                                               std::string_view fingerprint);

Result<void> audit_grant_issued(Connection& connection, std::string_view fingerprint, std::string_view detail);
Result<void> audit_grant_exchanged(Connection& connection, std::string_view device_id, std::string_view fingerprint);

}  // namespace mirrowdale::db
