#pragma once
// The in-memory state of pairing: desktop pairing sessions (120 seconds each) and the one-time
// nonces of the QR handshake (300 seconds each).  Nothing here is written to disk; both live in
// the application state until the process ends.  Ages are read on the monotonic clock, which
// tests replace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"

namespace mirrowdale::services::pairing {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

inline constexpr auto kDesktopSessionLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kMaxSessionDeliveries = 32;

struct PairingDelivery {
    std::string server_id;
    std::string encrypted_payload;
};

// One desktop's open invitation to be paired.  The session secret is kept only as its digest.
struct DesktopPairingSession {
    std::string display_name;
    std::string public_key_fingerprint;
    Digest secret_hash{};
    std::shared_ptr<const P256PrivateKey> callback_key;
    std::vector<PairingDelivery> deliveries;
    std::set<std::string> delivered_server_ids;
    SteadyClock::time_point created_instant;
    std::int64_t expires_at = 0;
};

// Sessions by id behind one read-write lock: lookups share it, changes take it alone.
class DesktopPairingSessions {
public:
    explicit DesktopPairingSessions(ClockFn clock = &SteadyClock::now) : clock_(std::move(clock)) {}

    SteadyClock::time_point now() const { return clock_(); }
    void insert(const std::string& id, DesktopPairingSession session);
    bool remove(const std::string& id);
    // Runs `read` on the session under the shared lock; false when there is none.
    bool with_session(const std::string& id, const std::function<void(const DesktopPairingSession&)>& read) const;
    // Runs `change` on the session under the exclusive lock; false when there is none.
    bool with_session_mut(const std::string& id, const std::function<void(DesktopPairingSession&)>& change);
    // Drops every session older than its lifetime; one exactly 120 s old stays.
    void sweep_expired();
    std::size_t size() const;

private:
    ClockFn clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, DesktopPairingSession> sessions_;
};

inline constexpr auto kHandshakeNonceLifetime = std::chrono::seconds(300);

// One-time nonces of the QR handshake and the instants they were issued.
class HandshakeNonces {
public:
    explicit HandshakeNonces(ClockFn clock = &SteadyClock::now) : clock_(std::move(clock)) {}

    SteadyClock::time_point now() const { return clock_(); }
    void issue(const std::string& nonce);
    // Removes the nonce and answers its age; nothing when it was not there.
    std::optional<SteadyClock::duration> take(const std::string& nonce);
    // Removes every nonce older than its lifetime.
    void purge_expired();
    std::size_t size() const;

private:
    ClockFn clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, SteadyClock::time_point> nonces_;
};

}  // namespace mirrowdale::services::pairing
