// The desktop pairing sessions under /api/device-pairing/desktop-sessions.
//
// A client on this machine opens a session with its name, its two public keys and their
// fingerprint, and gets a one-time session secret, the addresses this server is reached at and
// the public half of a per-session callback key.  Authorizing clients deliver material encrypted
// for the desktop (opaque here) and may have a callback address prove, with the callback key,
// that it serves this very session.  The owner polls the deliveries and deletes the session.
// Sessions live 120 seconds, in memory only; a missing session and a wrong secret answer alike.
// The two open callbacks answer only this computer and the local network, where the token the
// pairing leads to may be used.

#include "routes/device_pairing/handlers.hpp"
#include "routes/prelude.hpp"

#include "db/settings_store.hpp"
#include "routes/device_pairing/support.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/rate_limit.hpp"
#include "server/local_ip.hpp"
#include "services/pairing/desktop_keys.hpp"
#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"
#include "services/pairing/session_store.hpp"
#include "util/ascii_text.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::device_pairing {
namespace {

namespace pairing = services::pairing;

// Shared by a missing session, a wrong secret and the size refusals of poll and verify, so these
// cases cannot be told apart by their text.
constexpr std::string_view kSessionGone = "Pairing session expired or does not exist";
constexpr std::string_view kSecretHeader = "x-mirrowdale-pairing-secret";
// Signed first in every callback proof, so that a proof can never be taken for another message.
constexpr std::string_view kCallbackProofLabel = "mirrowdale-callback-v1";
// The label is part of the signed bytes, so whoever checks a proof must use the identical text.
// The count is 10 + 1 + 8 + 1 + 2 characters; an edit that changes the length stops the build, one
// that keeps it does not.
static_assert(kCallbackProofLabel.size() == 22);

// The handlers read these fields with get<std::string>() and no check of their own, relying on
// read_body to have held the body against the record. A field read below must therefore be listed
// here as a String.
const util::Record CREATE_REQUEST{"CreateDesktopSessionRequest",
                                  {{"displayName", FieldKind::String},
                                   {"signingPublicKeySpki", FieldKind::String},
                                   {"encryptionPublicKeySpki", FieldKind::String},
                                   {"publicKeyFingerprint", FieldKind::String}}};
const util::Record DELIVER_REQUEST{
    "DeliverRequest",
    {{"sessionSecret", FieldKind::String}, {"serverId", FieldKind::String}, {"encryptedPayload", FieldKind::String}}};
const util::Record VERIFY_REQUEST{"VerifyDesktopCallbackRequest",
                                  {{"sessionSecret", FieldKind::String},
                                   {"publicKeyFingerprint", FieldKind::String},
                                   {"callbackChallenge", FieldKind::String}}};

http::Response refuse(ApiError error) { return server::api_error_response(std::move(error)); }
http::Response session_gone() { return refuse(ApiError::not_found(std::string(kSessionGone))); }

// The session keeps only the SHA-256 of its secret, so the offered text is hashed too and the
// digests are compared. Both sides are then 32 bytes, whatever the length of the text sent.
bool secret_matches(const pairing::DesktopPairingSession& session, std::string_view secret) {
    return pairing::constant_time_equal(pairing::digest_bytes(pairing::sha256(secret)),
                                        pairing::digest_bytes(session.secret_hash));
}

using util::is_visible_ascii;

// The secret header of poll and delete, checked against the session.
bool header_secret_matches(const http::Request& req, const pairing::DesktopPairingSession& session) {
    // A missing header counts as a wrong secret, and text outside visible ASCII is turned down
    // before it is hashed.
    auto value = req.headers.get(kSecretHeader);
    return value && is_visible_ascii(*value) && secret_matches(session, *value);
}

// A missing path parameter becomes an empty id, which is then looked up like any other.
std::string session_id_of(const http::Request& req) { return std::string(req.param("session_id").value_or("")); }

ApiResult<void> limit(const state::AppState& state, std::string key, std::size_t max, std::int64_t window) {
    return server::check_rate_limit(*state->rate_limiter, key, max, window);
}

json callback_urls(const state::AppState& state) {
    // A bound port of 0 counts as not set, and the configured port takes its place: bound 0 with
    // configured 8080 gives 8080, bound 9000 gives 9000.
    const auto port = state->bound_port.load() ? state->bound_port.load() : state->port;
    json urls = json::array({fmt::format("http://127.0.0.1:{}", port)});
    if (db::settings::local_network_enabled(state->data_dir)) {
        // The network address goes in front of the loopback one, so the list holds two entries
        // with the network first. With the setting off or no address detected, the loopback entry
        // stands alone.
        if (auto lan = server::detect_local_ip()) urls.insert(urls.begin(), fmt::format("http://{}:{}", *lan, port));
    }
    return urls;
}

}  // namespace

asio::awaitable<http::Response> create_desktop_session(http::Request& req, state::AppState& state) {
    // A failed read already carries a finished response, which is returned as it is; the ApiError
    // failures further down still have to pass through refuse.
    auto body = read_body(req, CREATE_REQUEST);
    if (!body) co_return std::move(body.error());
    // The key is a fixed string, so all callers draw on one shared allowance for creating
    // sessions.
    if (auto limited = limit(state, "device-pairing:create", 60, 60); !limited) co_return refuse(limited.error());
    auto text = [&](const char* key) { return (*body)[key].get<std::string>(); };
    auto name = pairing::validate_device_name(text("displayName"));
    if (!name) co_return refuse(name.error());
    const std::string signing = text("signingPublicKeySpki"), encryption = text("encryptionPublicKeySpki"),
                      fingerprint = text("publicKeyFingerprint");
    // Both keys are checked against the fingerprint in one call, before anything is generated or
    // stored. Of the three values the session keeps only the fingerprint; the keys are merely
    // echoed in the answer.
    if (auto keys = pairing::validate_desktop_keys(signing, encryption, fingerprint); !keys)
        co_return refuse(keys.error());
    auto& sessions = *state->pairing_sessions;
    // Expired sessions are dropped as requests come in; here that happens before a new one is
    // added.
    sessions.sweep_expired();

    const std::string id = util::new_uuid_v4();
    const std::string secret = pairing::new_pairing_secret();
    // The private half stays inside the session and is used again by verify_desktop_callback. The
    // public half has to be encoded before the pointer is moved into the session below.
    auto key = std::make_shared<const pairing::P256PrivateKey>(pairing::P256PrivateKey::generate());
    const std::string callback_spki = pairing::encode_base64(key->public_spki_der());
    pairing::DesktopPairingSession session;
    session.display_name = *name;
    session.public_key_fingerprint = fingerprint;
    session.secret_hash = pairing::sha256(secret);
    session.callback_key = std::move(key);
    // Two times are recorded: the store's own clock for the session's age, and Unix seconds for
    // the expiry that clients see and that callback proofs sign. Created at 1700000000, a session
    // shows 1700000120.
    session.created_instant = sessions.now();
    session.expires_at = server::unix_now_seconds() + 120;
    // Copied out because the session is moved into the store on the next line, while the answer
    // still needs the value.
    const std::int64_t expires_at = session.expires_at;
    sessions.insert(id, std::move(session));

    // This is the one answer that carries the secret in clear. The store holds its hash, so a
    // client that loses it cannot ask again and has to open a new session.
    co_return server::json_result_response(json{{"type", "mirrowdale-desktop-pairing"},
                                                {"version", 1},
                                                {"sessionId", id},
                                                {"sessionSecret", secret},
                                                {"displayName", *name},
                                                {"signingPublicKeySpki", signing},
                                                {"encryptionPublicKeySpki", encryption},
                                                {"publicKeyFingerprint", fingerprint},
                                                {"callbackPublicKeySpki", callback_spki},
                                                {"callbackUrls", callback_urls(state)},
                                                {"expiresAt", expires_at},
                                                {"requestedScope", "local_network_write"}});
}

asio::awaitable<http::Response> poll_desktop_session(http::Request& req, state::AppState& state) {
    const std::string id = session_id_of(req);
    // Checked before the id becomes part of a rate-limit key, so that long path texts never get
    // there.
    if (id.size() > 128) co_return session_gone();
    if (auto limited = check_unauthenticated_budget(state, req); !limited) co_return refuse(limited.error());
    if (auto limited = limit(state, fmt::format("device-pairing:poll:{}", id), 180, 120); !limited) {
        co_return refuse(limited.error());
    }
    state->pairing_sessions->sweep_expired();
    // Stays empty both when the callback never runs for lack of a session and when the secret does
    // not match, so one test afterwards covers both.
    std::optional<json> answer;
    state->pairing_sessions->with_session(id, [&](const pairing::DesktopPairingSession& session) {
        if (!header_secret_matches(req, session)) return;
        json deliveries = json::array();
        // Deliveries are copied and not taken out, so each poll returns the full list again until
        // the session is deleted or expires.
        for (const auto& d : session.deliveries) {
            deliveries.push_back({{"serverId", d.server_id}, {"encryptedPayload", d.encrypted_payload}});
        }
        // The status turns to "authorized" with the first delivery, but later ones are still
        // accepted, so an owner expecting several servers may go on polling.
        answer = json{{"status", session.deliveries.empty() ? "waiting" : "authorized"},
                      {"displayName", session.display_name},
                      {"publicKeyFingerprint", session.public_key_fingerprint},
                      {"expiresAt", session.expires_at},
                      {"deliveries", std::move(deliveries)}};
    });
    if (!answer) co_return session_gone();
    co_return server::json_result_response(std::move(*answer));
}

asio::awaitable<http::Response> delete_desktop_session(http::Request& req, state::AppState& state) {
    const std::string id = session_id_of(req);
    // The secret is checked inside the lookup and the removal follows once the lookup has
    // returned. Deleting twice gives the not-found answer the second time, since the session is
    // gone by then.
    bool allowed = false;
    state->pairing_sessions->with_session(
        id, [&](const pairing::DesktopPairingSession& session) { allowed = header_secret_matches(req, session); });
    if (!allowed) co_return session_gone();
    state->pairing_sessions->remove(id);
    co_return server::json_result_response(json{{"success", true}});
}

asio::awaitable<http::Response> deliver_to_desktop_session(http::Request& req, state::AppState& state) {
    // The session secret stands in for a credential, for a pairing that ends in a token of the
    // local network; the callback addresses offered are of this computer and that network.
    if (auto refused = pairing_zone_refusal(req)) co_return std::move(*refused);
    auto body = read_body(req, DELIVER_REQUEST);
    if (!body) co_return std::move(body.error());
    const std::string id = session_id_of(req);
    const std::string secret = (*body)["sessionSecret"].get<std::string>();
    std::string server_id = (*body)["serverId"].get<std::string>();
    std::string payload = (*body)["encryptedPayload"].get<std::string>();
    // Sizes first: an oversized path id never becomes a rate-limit key.
    if (id.size() > 128 || secret.size() > 128 || payload.size() > 16384 || server_id.size() > 128) {
        co_return refuse(ApiError::bad_request("Pairing delivery is too large"));
    }
    if (auto limited = limit(state, fmt::format("device-pairing:deliver:{}", id), 64, 120); !limited) {
        co_return refuse(limited.error());
    }
    if (auto limited = check_unauthenticated_budget(state, req); !limited) co_return refuse(limited.error());
    state->pairing_sessions->sweep_expired();
    // Starts as Gone, which then stands for both a session that was not found and a secret that
    // did not match. Full can only be reached after the secret has matched.
    enum class Outcome { Gone, Full, Accepted } outcome = Outcome::Gone;
    state->pairing_sessions->with_session_mut(id, [&](pairing::DesktopPairingSession& session) {
        if (!secret_matches(session, secret)) return;
        if (session.deliveries.size() >= pairing::kMaxSessionDeliveries) {
            outcome = Outcome::Full;
            return;
        }
        outcome = Outcome::Accepted;
        // A server id counts once per session. If the same server delivers twice, the second call
        // is also answered with success, but the list keeps one entry with the first payload. The
        // set takes its own copy of the id before the id is moved into the list.
        if (session.delivered_server_ids.insert(server_id).second) {
            session.deliveries.push_back({std::move(server_id), std::move(payload)});
        }
    });
    if (outcome == Outcome::Gone) co_return session_gone();
    if (outcome == Outcome::Full)
        co_return refuse(ApiError::bad_request("Pairing session has reached its server limit"));
    co_return server::json_result_response(json{{"success", true}});
}

asio::awaitable<http::Response> verify_desktop_callback(http::Request& req, state::AppState& state) {
    if (auto refused = pairing_zone_refusal(req)) co_return std::move(*refused);
    auto body = read_body(req, VERIFY_REQUEST);
    if (!body) co_return std::move(body.error());
    const std::string id = session_id_of(req);
    const std::string secret = (*body)["sessionSecret"].get<std::string>();
    const std::string fingerprint = (*body)["publicKeyFingerprint"].get<std::string>();
    const std::string challenge = (*body)["callbackChallenge"].get<std::string>();
    // The challenge must have 16 to 128 bytes: 15 is refused, 16 passes. Unlike in deliver, a size
    // out of range gets the same answer as a missing session.
    if (id.size() > 128 || secret.size() > 128 || fingerprint.size() > 128 || challenge.size() < 16 ||
        challenge.size() > 128) {
        co_return session_gone();
    }
    if (auto limited = check_unauthenticated_budget(state, req); !limited) co_return refuse(limited.error());
    if (auto limited = limit(state, fmt::format("device-pairing:verify:{}", id), 32, 120); !limited) {
        co_return refuse(limited.error());
    }
    state->pairing_sessions->sweep_expired();
    std::optional<json> answer;
    state->pairing_sessions->with_session(id, [&](const pairing::DesktopPairingSession& session) {
        // Both comparisons are made before either result is acted on, and the shared answer does
        // not tell which of them failed.
        const bool secret_ok = secret_matches(session, secret);
        const bool fingerprint_ok = pairing::constant_time_equal(fingerprint, session.public_key_fingerprint);
        if (!secret_ok || !fingerprint_ok) return;
        // The signed bytes are label, session id, fingerprint, challenge and expiry, with a zero
        // byte between neighbours. The separators keep "ab" and "c" from reading the same as "a"
        // and "bc". A checker has to rebuild this byte for byte, so order and separators cannot
        // change on one side alone.
        std::string message(kCallbackProofLabel);
        for (std::string_view part :
             {std::string_view(id), std::string_view(session.public_key_fingerprint), std::string_view(challenge)}) {
            message.push_back('\0');
            message.append(part);
        }
        message.push_back('\0');
        // The expiry is signed as decimal text, so 1700000120 adds ten digits and not a binary
        // integer. It is returned below because the checker needs it to rebuild the message.
        message.append(std::to_string(session.expires_at));
        // The signature is encoded as base64url, whereas the callback public key handed out at
        // creation uses pairing::encode_base64; a client needs the matching decoder for each.
        answer = json{{"callbackChallenge", challenge},
                      {"callbackSignature", pairing::encode_base64url(session.callback_key->sign(message))},
                      {"expiresAt", session.expires_at},
                      {"publicKeyFingerprint", session.public_key_fingerprint},
                      {"sessionId", id}};
    });
    if (!answer) co_return session_gone();
    co_return server::json_result_response(std::move(*answer));
}

}  // namespace mirrowdale::routes::device_pairing
