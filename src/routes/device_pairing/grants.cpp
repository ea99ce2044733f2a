// POST /api/device-pairing/grants and POST /api/device-pairing/exchange.
//
// A credential with the write right vouches for a desktop by asking for a grant: the host stores
// the grant with the hash of a one-time secret and a challenge, and answers both once.  The
// desktop then signs the challenge with its P-256 key and exchanges grant id, secret and
// signature for a device token, all checked inside one write transaction, so a grant is spent at
// most once.  A wrong secret is answered exactly like a grant that does not exist.  Both steps
// answer this computer and the local network only, where the device token may be used.

#include "routes/device_pairing/handlers.hpp"
#include "routes/prelude.hpp"

#include "db/transaction.hpp"
#include "routes/device_pairing/support.hpp"
#include "server/auth/access_control.hpp"
#include "server/auth/auth.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/device_token.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/rate_limit.hpp"
#include "services/pairing/desktop_keys.hpp"
#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::device_pairing {
namespace {

using util::ordered_json;
namespace pairing = services::pairing;

constexpr std::int64_t kGrantLifetimeSeconds = 120;
constexpr std::string_view kGrantNotFound = "Pairing grant does not exist";

const util::Record ISSUE_GRANT_REQUEST{"IssueGrantRequest",
                                       {{"desktopSessionId", FieldKind::String},
                                        {"displayName", FieldKind::String},
                                        {"signingPublicKeySpki", FieldKind::String},
                                        {"encryptionPublicKeySpki", FieldKind::String},
                                        {"publicKeyFingerprint", FieldKind::String},
                                        {"requestedScope", FieldKind::String}}};
const util::Record EXCHANGE_GRANT_REQUEST{
    "ExchangeGrantRequest",
    {{"grantId", FieldKind::String}, {"grantSecret", FieldKind::String}, {"signature", FieldKind::String}}};

std::string grant_secret_hash(std::string_view secret) {
    return pairing::encode_base64url(pairing::digest_bytes(pairing::sha256(secret)));
}

struct NewGrant {
    std::string session_id, display_name, signing_spki, fingerprint;
    server::AuthenticatedUser issuer;
};

ApiResult<ordered_json> issue_blocking(const state::AppState& state, const NewGrant& request) {
    const std::string grant_id = util::new_uuid_v4();
    const std::string secret = pairing::new_pairing_secret();
    const std::string challenge = pairing::new_pairing_secret();
    const std::int64_t expires_at = server::unix_now_seconds() + kGrantLifetimeSeconds;
    TRY(conn, primary_connection(state));
    auto& db = conn.get();
    TRY_DB_OK(db::execute_bound(db,
                                "DELETE FROM device_pairing_grants WHERE expires_at < ?1 OR consumed_at IS NOT NULL",
                                server::unix_now_seconds()));

    const auto& issuer = request.issuer;
    // A grant is vouched for by a device or by an account, never both.
    const std::optional<std::int64_t> user_id =
        issuer.device_id ? std::nullopt : std::optional<std::int64_t>(issuer.user_id);
    TRY_DB_OK(db::execute_bound(
        db,
        "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, display_name, "
        "public_key_spki, public_key_fingerprint, challenge, authorized_by, expires_at, authorized_by_user_id, "
        "authorized_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        grant_id, grant_secret_hash(secret), request.session_id, request.display_name, request.signing_spki,
        request.fingerprint, challenge, issuer.username, expires_at, user_id, issuer.device_id));

    TRY_DB_OK(db::execute_bound(
        db,
        "INSERT INTO device_pairing_audit (event_type, public_key_fingerprint, detail) VALUES ('grant_issued', ?1, ?2)",
        std::string_view(request.fingerprint),
        std::string_view(fmt::format("authorized by {} for session {}", issuer.username, request.session_id))));

    const auto& library = *state->libraries->primary();
    ordered_json answer;
    answer["serverId"] = library.uuid;
    answer["serverName"] = library.name;
    answer["grantId"] = grant_id;
    answer["grantSecret"] = secret;
    answer["challenge"] = challenge;
    answer["expiresAt"] = expires_at;
    return answer;
}

// ---- exchange -------------------------------------------------------------------------------

struct GrantRow {
    std::string secret_hash, display_name, signing_spki, fingerprint, challenge;
    std::int64_t expires_at = 0;
    bool consumed = false;
    std::optional<std::int64_t> authorized_by_user_id;
    std::optional<std::string> authorized_by_device_id;
};

ApiResult<std::optional<GrantRow>> load_grant(db::Connection& db, const std::string& grant_id) {
    TRY_DB(
        grant,
        db::query_one(
            db,
            "SELECT grant_secret_hash, display_name, public_key_spki, public_key_fingerprint, challenge, expires_at, "
            "consumed_at IS NOT NULL, authorized_by_user_id, authorized_by_device_id FROM device_pairing_grants "
            "WHERE grant_id = ?1",
            [](db::Statement& s) {
                return GrantRow{s.column_string(0),     s.column_string(1),         s.column_string(2),
                                s.column_string(3),     s.column_string(4),         s.column_int64(5),
                                s.column_int64(6) != 0, s.column_optional_int64(7), s.column_optional_text(8)};
            },
            std::string_view(grant_id)));
    return grant;
}

ApiResult<bool> query_flag(db::Connection& db, std::string_view sql, auto value) {
    TRY_DB(flag, db::query_one(
                     db, sql, [](db::Statement& s) { return !s.column_is_null(0) && s.column_int64(0) != 0; }, value));
    return flag.value_or(false);
}

// Whether the credential that issued the grant may still vouch for a device.
ApiResult<bool> check_grant_authorizer(db::Connection& db, const GrantRow& grant) {
    if (grant.authorized_by_device_id) {
        return query_flag(db, "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1",
                          std::string_view(*grant.authorized_by_device_id));
    }
    if (grant.authorized_by_user_id) {
        return query_flag(db, "SELECT is_active AND can_write FROM users WHERE id = ?1", *grant.authorized_by_user_id);
    }
    return false;
}

ApiResult<void> verify_pairing_proof(std::string_view spki_text, std::string_view challenge,
                                     std::string_view signature) {
    auto der = pairing::decode_base64(spki_text);
    std::optional<std::string> point = der ? pairing::parse_p256_spki(*der) : std::nullopt;
    if (!point) return std::unexpected(ApiError::bad_request("Invalid stored pairing public key"));
    auto sig = pairing::decode_base64url(signature);
    if (!sig) return std::unexpected(ApiError::bad_request("Invalid pairing proof encoding"));
    switch (pairing::verify_p256(*point, challenge, *sig)) {
        case pairing::SignatureCheck::Valid:
            return {};
        case pairing::SignatureCheck::OutOfRange:
            return std::unexpected(ApiError::bad_request("Invalid pairing proof"));
        case pairing::SignatureCheck::Invalid:
            break;
    }
    return std::unexpected(ApiError::unauthorized("Desktop proof-of-possession failed"));
}

struct Exchange {
    std::string grant_id, secret, signature;
};

// The checks and writes inside the transaction; the device id on success.
ApiResult<std::pair<std::string, std::string>> exchange_in_transaction(db::Connection& db, const Exchange& request,
                                                                       std::int64_t now) {
    TRY(loaded, load_grant(db, request.grant_id));
    if (!loaded) return std::unexpected(ApiError::not_found(std::string(kGrantNotFound)));
    const GrantRow& grant = *loaded;
    if (grant.consumed) return std::unexpected(ApiError::bad_request("Pairing grant has already been used"));
    if (grant.expires_at <= now) return std::unexpected(ApiError::bad_request("Pairing grant has expired"));
    TRY(authorized, check_grant_authorizer(db, grant));
    if (!authorized) return std::unexpected(ApiError::unauthorized("Pairing authorization was revoked"));
    if (!pairing::constant_time_equal(grant_secret_hash(request.secret), grant.secret_hash)) {
        return std::unexpected(ApiError::not_found(std::string(kGrantNotFound)));
    }
    TRY_OK(verify_pairing_proof(grant.signing_spki, grant.challenge, request.signature));
    const std::string new_id = util::new_uuid_v4();
    TRY_DB_OK(db::execute_bound(
        db,
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(public_key_fingerprint) DO UPDATE SET "
        "device_id = excluded.device_id, display_name = excluded.display_name, "
        "public_key_spki = excluded.public_key_spki, last_seen_at = datetime('now'), revoked_at = NULL",
        std::string_view(new_id), std::string_view(grant.display_name), std::string_view(grant.signing_spki),
        std::string_view(grant.fingerprint)));
    TRY_DB(found, db::query_one(
                      db, "SELECT device_id FROM paired_devices WHERE public_key_fingerprint = ?1",
                      [](db::Statement& s) { return s.column_string(0); }, std::string_view(grant.fingerprint)));
    if (!found) return std::unexpected(db_error("the paired device row is missing"));
    std::string device_id = std::move(*found);
    TRY_DB_OK(db::execute_bound(
        db,
        "UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = ?1 AND consumed_at IS NULL",
        std::string_view(request.grant_id)));
    TRY_DB_OK(db::execute_bound(db,
                                "INSERT INTO device_pairing_audit (event_type, device_id, public_key_fingerprint, "
                                "detail) VALUES ('grant_exchanged', ?1, ?2, 'desktop credential issued')",
                                std::string_view(device_id), std::string_view(grant.fingerprint)));
    return std::pair{std::move(device_id), grant.display_name};
}

ApiResult<json> exchange_blocking(const state::AppState& state, const Exchange& request) {
    const std::int64_t now = server::unix_now_seconds();
    TRY(conn, primary_connection(state));
    auto& db = conn.get();
    // Left uncommitted on every early return: the grant is spent only with the device written.
    TRY_DB(transaction, db::Transaction::begin(db, db::TransactionMode::Immediate));
    TRY(outcome, exchange_in_transaction(db, request, now));
    TRY_DB_OK(transaction.commit());
    TRY(token, server::issue_device_token(outcome.first, outcome.second, state->signing_secret));
    const auto& library = *state->libraries->primary();
    return json{{"deviceId", outcome.first},
                {"serverId", library.uuid},
                {"serverName", library.name},
                {"success", true},
                {"token", token}};
}

}  // namespace

asio::awaitable<http::Response> issue_pairing_grant(http::Request& req, state::AppState& state) {
    // A grant can only be exchanged where the device token it becomes may be used, and the desktop
    // it vouches for is reached at its callbacks there: one asked for from elsewhere serves no
    // pairing, and would let a credential of the internet plant a lasting one on the local network.
    if (auto refused = pairing_zone_refusal(req)) co_return std::move(*refused);
    auto caller = server::authenticate_request(req, state->signing_secret, state->library_pool);
    if (!caller) co_return server::auth_rejection_response(caller.error());
    auto body = read_body(req, ISSUE_GRANT_REQUEST);
    if (!body) co_return std::move(body.error());
    auto text = [&](const char* key) { return (*body)[key].get<std::string>(); };
    auto refuse = [](ApiError e) { return server::api_error_response(std::move(e)); };

    if (auto limited = server::check_rate_limit(*state->rate_limiter,
                                                fmt::format("device-pairing:issue:{}", caller->username), 30, 120);
        !limited) {
        co_return refuse(limited.error());
    }
    if (!caller->can_write) co_return refuse(ApiError::forbidden("Pairing another device requires write access"));
    if (text("requestedScope") != "local_network_write") {
        co_return refuse(ApiError::bad_request("Unsupported desktop pairing scope"));
    }
    auto name = pairing::validate_device_name(text("displayName"));
    if (!name) co_return refuse(name.error());
    NewGrant grant{text("desktopSessionId"), std::move(*name), text("signingPublicKeySpki"),
                   text("publicKeyFingerprint"), std::move(*caller)};
    if (grant.session_id.size() > 128)
        co_return refuse(ApiError::bad_request("Desktop pairing session ID is too large"));
    if (auto keys =
            pairing::validate_desktop_keys(grant.signing_spki, text("encryptionPublicKeySpki"), grant.fingerprint);
        !keys) {
        co_return refuse(keys.error());
    }
    auto work = [state, grant = std::move(grant)] { return issue_blocking(state, grant); };
    co_return respond(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> exchange_pairing_grant(http::Request& req, state::AppState& state) {
    // The grant stands in for a credential, and the device token it becomes is kept to the local
    // network: from a zone that token could not be used in, the grant is neither spent nor tried.
    if (auto refused = pairing_zone_refusal(req)) co_return std::move(*refused);
    auto body = read_body(req, EXCHANGE_GRANT_REQUEST);
    if (!body) co_return std::move(body.error());
    Exchange request{(*body)["grantId"].get<std::string>(), (*body)["grantSecret"].get<std::string>(),
                     (*body)["signature"].get<std::string>()};
    if (request.grant_id.size() > 64 || request.secret.size() > 128 || request.signature.size() > 256) {
        co_return server::api_error_response(ApiError::bad_request("Pairing exchange field is too large"));
    }
    if (auto limited = check_unauthenticated_budget(state, req); !limited) {
        co_return server::api_error_response(limited.error());
    }
    if (auto limited = server::check_rate_limit(*state->rate_limiter,
                                                fmt::format("device-pairing:exchange:{}", request.grant_id), 12, 120);
        !limited) {
        co_return server::api_error_response(limited.error());
    }
    auto work = [state, request = std::move(request)] { return exchange_blocking(state, request); };
    co_return respond(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::device_pairing
