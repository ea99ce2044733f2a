/*
 * Stores a pairing grant, looks it up, marks it spent and records the device it became, with audit
 * lines for issuing and exchanging. Apart from the shared `query_flag` the functions do not call
 * one another, so checks, order and any transaction are up to the caller. Grants are found by
 * `grant_id`, whereas pairing matches a device by its fingerprint. Expiry is a number compared
 * with the caller's `now`; spending is a time whose mere presence counts.
 */
#include "db/pairing_grants.hpp"

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// A missing row, a NULL and 0 all answer false; an SQL error stays an error.
Result<bool> query_flag(Connection& connection, std::string_view sql, const auto& value) {
    TRY(flag, query_one(
                  connection, sql, [](Statement& s) { return !s.column_is_null(0) && s.column_int64(0) != 0; }, value));
    return flag.value_or(false);
}

}  // namespace

Result<void> delete_spent_pairing_grants(Connection& connection, std::int64_t now) {
    // The comparison is strict: an unspent grant with expires_at 1000 survives `now` = 1000 and
    // goes at 1001.
    return execute_bound(connection,
                         "DELETE FROM device_pairing_grants WHERE expires_at < ?1 OR consumed_at IS NOT NULL", now);
}

Result<void> insert_pairing_grant(Connection& connection, const NewPairingGrant& grant) {
    // Values are bound by position, so their order must match the column list.
    return execute_bound(
        connection,
        "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, display_name, "
        "public_key_spki, public_key_fingerprint, challenge, authorized_by, expires_at, authorized_by_user_id, "
        "authorized_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        grant.grant_id, grant.secret_hash, grant.session_id, grant.display_name, grant.signing_spki, grant.fingerprint,
        grant.challenge, grant.authorized_by, grant.expires_at, grant.authorized_by_user_id,
        grant.authorized_by_device_id);
}

Result<std::optional<PairingGrant>> find_pairing_grant(Connection& connection, std::string_view grant_id) {
    // Expired and spent grants are returned too; the caller has to look at `expires_at` and
    // `consumed` and compare the secret's hash.
    return query_one(
        connection,
        "SELECT grant_secret_hash, display_name, public_key_spki, public_key_fingerprint, challenge, expires_at, "
        "consumed_at IS NOT NULL, authorized_by_user_id, authorized_by_device_id FROM device_pairing_grants "
        "WHERE grant_id = ?1",
        [](Statement& s) {
            return PairingGrant{s.column_string(0),     s.column_string(1),         s.column_string(2),
                                s.column_string(3),     s.column_string(4),         s.column_int64(5),
                                s.column_int64(6) != 0, s.column_optional_int64(7), s.column_optional_text(8)};
        },
        grant_id);
}

Result<void> consume_pairing_grant(Connection& connection, std::string_view grant_id) {
    // The NULL test keeps the first spending time when this is called again.
    return execute_bound(
        connection,
        "UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = ?1 AND consumed_at IS NULL",
        grant_id);
}

Result<bool> device_may_vouch(Connection& connection, std::string_view device_id) {
    return query_flag(connection, "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1", device_id);
}

Result<bool> account_may_vouch(Connection& connection, std::int64_t user_id) {
    // NULL AND 1 is NULL in SQL, so an unset flag counts as no through `query_flag`.
    return query_flag(connection, "SELECT is_active AND can_write FROM users WHERE id = ?1", user_id);
}

Result<std::optional<std::string>> pair_device(Connection& connection, std::string_view device_id,
                                               std::string_view display_name, std::string_view signing_spki,
                                               std::string_view fingerprint) {
    // A known fingerprint updates its row rather than adding one: if revoked device A has it,
    // pairing as B leaves one row with id B and `revoked_at` NULL. created_at is not in the
    // update, so the first pairing time stays. SQLite accepts this ON CONFLICT target only with a
    // unique constraint or index on the fingerprint.
    TRY_OK(execute_bound(
        connection,
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(public_key_fingerprint) DO UPDATE SET "
        "device_id = excluded.device_id, display_name = excluded.display_name, "
        "public_key_spki = excluded.public_key_spki, last_seen_at = datetime('now'), revoked_at = NULL",
        device_id, display_name, signing_spki, fingerprint));
    // Read back by fingerprint, since that is the key the statement above matched on.
    return query_one(
        connection, "SELECT device_id FROM paired_devices WHERE public_key_fingerprint = ?1",
        [](Statement& s) { return s.column_string(0); }, fingerprint);
}

Result<void> audit_grant_issued(Connection& connection, std::string_view fingerprint, std::string_view detail) {
    return execute_bound(
        connection,
        "INSERT INTO device_pairing_audit (event_type, public_key_fingerprint, detail) VALUES ('grant_issued', ?1, ?2)",
        fingerprint, detail);
}

Result<void> audit_grant_exchanged(Connection& connection, std::string_view device_id, std::string_view fingerprint) {
    return execute_bound(connection,
                         "INSERT INTO device_pairing_audit (event_type, device_id, public_key_fingerprint, "
                         "detail) VALUES ('grant_exchanged', ?1, ?2, 'desktop credential issued')",
                         device_id, fingerprint);
}

}  // namespace mirrowdale::db
