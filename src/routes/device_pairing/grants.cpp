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

#include "db/pairing_grants.hpp"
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
    TRY_DB_OK(db::delete_spent_pairing_grants(db, server::unix_now_seconds()));

    const auto& issuer = request.issuer;
    // A grant is vouched for by a device or by an account, never both.
    const std::optional<std::int64_t> user_id =
        issuer.device_id ? std::nullopt : std::optional<std::int64_t>(issuer.user_id);
    const std::string secret_hash = grant_secret_hash(secret);
    TRY_DB_OK(db::insert_pairing_grant(
        db, {grant_id, secret_hash, request.session_id, request.display_name, request.signing_spki, request.fingerprint,
             challenge, issuer.username, expires_at, user_id, issuer.device_id}));
    const std::string detail = fmt::format("authorized by {} for session {}", issuer.username, request.session_id);
    TRY_DB_OK(db::audit_grant_issued(db, request.fingerprint, detail));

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

// Whether the credential that issued the grant may still vouch for a device.
ApiResult<bool> check_grant_authorizer(db::Connection& db, const db::PairingGrant& grant) {
    if (grant.authorized_by_device_id) {
        TRY_DB(may, db::device_may_vouch(db, *grant.authorized_by_device_id));
        return may;
    }
    if (grant.authorized_by_user_id) {
        TRY_DB(may, db::account_may_vouch(db, *grant.authorized_by_user_id));
        return may;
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
    TRY_DB(loaded, db::find_pairing_grant(db, request.grant_id));
    if (!loaded) return std::unexpected(ApiError::not_found(std::string(kGrantNotFound)));
    const db::PairingGrant& grant = *loaded;
    if (grant.consumed) return std::unexpected(ApiError::bad_request("Pairing grant has already been used"));
    if (grant.expires_at <= now) return std::unexpected(ApiError::bad_request("Pairing grant has expired"));
    TRY(authorized, check_grant_authorizer(db, grant));
    if (!authorized) return std::unexpected(ApiError::unauthorized("Pairing authorization was revoked"));
    if (!pairing::constant_time_equal(grant_secret_hash(request.secret), grant.secret_hash)) {
        return std::unexpected(ApiError::not_found(std::string(kGrantNotFound)));
    }
    TRY_OK(verify_pairing_proof(grant.signing_spki, grant.challenge, request.signature));
    const std::string new_id = util::new_uuid_v4();
    TRY_DB(found, db::pair_device(db, new_id, grant.display_name, grant.signing_spki, grant.fingerprint));
    if (!found) return std::unexpected(db_error("the paired device row is missing"));
    std::string device_id = std::move(*found);
    TRY_DB_OK(db::consume_pairing_grant(db, request.grant_id));
    TRY_DB_OK(db::audit_grant_exchanged(db, device_id, grant.fingerprint));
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
