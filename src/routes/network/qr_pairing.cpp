// GET /api/network/qr-data and POST /api/network/verify-handshake: the QR pairing of the
// companion phone application.  The host's page shows a payload with a one-time nonce; the phone
// posts the nonce back and receives a device token that lasts until the device is revoked.  A
// nonce allows exactly one attempt and lives 300 seconds.
//
// The handshake hands out a credential to whoever holds a nonce, so it answers only the host and
// the local network (the QR code is shown on the host's screen), and each client address gets a
// small budget of attempts.

#include "routes/network/handlers.hpp"
#include "routes/prelude.hpp"

#include "db/pool.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/device_token.hpp"
#include "server/auth/rate_limit.hpp"
#include "server/joined_response.hpp"
#include "server/local_ip.hpp"
#include "services/pairing/session_store.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::network {
namespace {

// Goes into the device token, while the INSERT in handshake_blocking spells the same text as an
// SQL literal; change both together or the token and the row will disagree.
constexpr std::string_view kLegacyDeviceName = "Android device";
// Budget per client address: 20 attempts in a window of 120 seconds.
constexpr std::size_t kHandshakeMaxAttempts = 20;
constexpr std::int64_t kHandshakeWindowSeconds = 120;

const util::Record HANDSHAKE_VERIFY_REQUEST{"HandshakeVerifyRequest", {{"nonce", util::FieldKind::String}}};

boost::asio::ip::address peer_address(const http::Request& req) {
    if (!req.peer) return boost::asio::ip::address_v4::any();
    return req.peer->address();
}

std::string address_key(const boost::asio::ip::address& address) { return util::unmapped_address(address).to_string(); }

// Tells the phone whether to expect authentication and enforces nothing itself. A missing,
// non-string or other level counts as false.
bool announces_auth(const json& section) {
    auto it = section.find("auth_required_level");
    if (it == section.end() || !it->is_string()) return false;
    const auto level = it->get<std::string>();
    return level == "always" || level == "local_network";
}

// Expired nonces are purged before a new one is issued, and each call issues its own, so fetching
// the payload changes state even though the route is a GET.
ApiResult<json> qr_data_blocking(const state::AppState& state) {
    json section = load_network_settings(state->data_dir);
    auto ip = server::detect_local_ip();
    auto& nonces = *state->handshake_nonces;
    nonces.purge_expired();
    const std::string nonce = util::new_uuid_v4();
    nonces.issue(nonce);
    // For display only: verify_handshake measures the nonce's age against the same constant. A
    // nonce issued at 12:00:00 is announced as expiring at 12:05:00.
    const auto expires = std::chrono::system_clock::now() + services::pairing::kHandshakeNonceLifetime;
    return json{{"auth", announces_auth(section)},
                {"cert_fingerprint", nullptr},
                {"fingerprint", nullptr},
                {"local", ip ? json(fmt::format("http://{}:{}", *ip, advertised_port(state))) : json(nullptr)},
                {"name", "Mirrowdale"},
                {"nonce", nonce},
                {"nonce_expires", util::to_rfc3339(expires)},
                {"public", nullptr},
                {"type", "mirrowdale"},
                {"version", 2}};
}

// Stores the device row first and signs the token second, so a failed insert returns before any
// token exists for an unrecorded device.
ApiResult<json> handshake_blocking(const state::AppState& state) {
    const std::string device_id = util::new_uuid_v4();
    {
        if (!state->library_pool) {
            return std::unexpected(ApiError::internal("Connection pool error: the primary library is not open"));
        }
        // The inner block ends the connection's scope before the token is issued, so it is not
        // held through the signing.
        TRY_WITH(conn, state->library_pool->get(), util::pool_error);
        // This pairing exchanges no key, so the public key is stored empty and the fingerprint is
        // built from the fresh device id, which keeps it distinct for each row.
        auto inserted = db::execute_bound(
            conn.get(),
            "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, "
            "last_seen_at) VALUES (?1, 'Android device', '', ?2, datetime('now'))",
            std::string_view(device_id), std::string_view(fmt::format("legacy-qr:{}", device_id)));
        if (!inserted) return std::unexpected(util::db_error(inserted.error()));
    }
    TRY(token, server::issue_device_token(device_id, kLegacyDeviceName, state->signing_secret));
    const auto& library = *state->libraries->primary();
    return json{{"serverId", library.uuid},
                {"serverName", library.name},
                {"success", true},
                {"token", token},
                {"verified", true}};
}

}  // namespace

asio::awaitable<http::Response> get_qr_data(http::Request&, state::AppState& state) {
    auto work = [state] { return qr_data_blocking(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

// The checks run from zone to body, budget and nonce, and a refusal at one step leaves the later
// ones untouched.
asio::awaitable<http::Response> verify_handshake(http::Request& req, state::AppState& state) {
    const auto peer = peer_address(req);
    if (server::classify_client_zone(peer) == server::ClientZone::Public) {
        co_return server::api_error_response(
            ApiError::forbidden("QR pairing is only available from this computer and the local network"));
    }
    auto body = server::read_json_body(req, HANDSHAKE_VERIFY_REQUEST);
    if (!body) co_return std::move(body.error());
    // Counted after the body is parsed, so a malformed body costs no attempt, and before the take,
    // so a client over its budget cannot use up a nonce.
    if (auto limited = server::check_rate_limit(*state->rate_limiter,
                                                fmt::format("device-pairing:handshake:{}", address_key(peer)),
                                                kHandshakeMaxAttempts, kHandshakeWindowSeconds);
        !limited) {
        co_return server::api_error_response(limited.error());
    }
    // Taking the nonce comes before the age check and the database work, so an expired nonce or a
    // failed insert still spends it and the phone needs a new QR code.
    auto age = state->handshake_nonces->take((*body)["nonce"].get<std::string>());
    if (!age) {
        co_return server::api_error_response(
            ApiError::bad_request("Invalid handshake nonce. It may have already been used or never existed."));
    }
    // The comparison is strict: an age of exactly 300 seconds still passes.
    if (*age > services::pairing::kHandshakeNonceLifetime) {
        co_return server::api_error_response(ApiError::bad_request("Handshake nonce has expired"));
    }
    auto work = [state] { return handshake_blocking(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::network
