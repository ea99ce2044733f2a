/*
 * Implements two lock-guarded maps, from id to pairing session and from nonce to issue time.
 * Lookups do not check expiry: an overdue entry stays visible until a sweep or purge drops it, and
 * take reports the age for its caller to judge.
 */
#include "services/pairing/session_store.hpp"

namespace mirrowdale::services::pairing {
namespace {

// Age on the monotonic clock; a reading before the start counts as no age at all.
SteadyClock::duration age(SteadyClock::time_point now, SteadyClock::time_point since) {
    // The clock is read before the lock is taken, so an entry added meanwhile can be newer than
    // that reading; it counts as brand new.
    return now < since ? SteadyClock::duration::zero() : now - since;
}

}  // namespace

void DesktopPairingSessions::insert(const std::string& id, DesktopPairingSession session) {
    std::unique_lock lock(mutex_);
    // An existing session under the same id is replaced whole, its deliveries included.
    sessions_.insert_or_assign(id, std::move(session));
}

bool DesktopPairingSessions::remove(const std::string& id) {
    // Locals are destroyed in reverse order, so this must be declared before the lock for the
    // session to be freed after the mutex is released.
    std::optional<DesktopPairingSession> dropped;  // released after the lock
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    dropped = std::move(it->second);
    sessions_.erase(it);
    return true;
}

bool DesktopPairingSessions::with_session(const std::string& id,
                                          const std::function<void(const DesktopPairingSession&)>& read) const {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // The callback runs with the lock held: it must not call back into this store, nor keep the
    // reference after it returns.
    read(it->second);
    return true;
}

bool DesktopPairingSessions::with_session_mut(const std::string& id,
                                              const std::function<void(DesktopPairingSession&)>& change) {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    change(it->second);
    return true;
}

void DesktopPairingSessions::sweep_expired() {
    const auto now = clock_();
    std::vector<std::string> expired;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, session] : sessions_) {
            if (age(now, session.created_instant) > kDesktopSessionLifetime) expired.push_back(id);
        }
    }
    // remove takes the exclusive lock itself, so the shared one has to be released first. An id
    // that is already gone by then is simply passed over.
    for (const auto& id : expired) remove(id);
}

std::size_t DesktopPairingSessions::size() const {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

void HandshakeNonces::issue(const std::string& nonce) {
    const auto now = clock_();
    std::unique_lock lock(mutex_);
    nonces_.insert_or_assign(nonce, now);
}

// Finding and erasing happen under one exclusive lock, so of two concurrent calls with the same
// nonce one gets an age and the other nothing. An overdue nonce is answered too, and is used up as
// well.
std::optional<SteadyClock::duration> HandshakeNonces::take(const std::string& nonce) {
    std::unique_lock lock(mutex_);
    auto it = nonces_.find(nonce);
    if (it == nonces_.end()) return std::nullopt;
    auto issued = it->second;
    nonces_.erase(it);
    lock.unlock();
    return age(clock_(), issued);
}

void HandshakeNonces::purge_expired() {
    const auto now = clock_();
    std::vector<std::string> expired;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [nonce, issued] : nonces_) {
            // The comparison is strict: a nonce aged exactly 300 s stays.
            if (age(now, issued) > kHandshakeNonceLifetime) expired.push_back(nonce);
        }
    }
    for (const auto& nonce : expired) {
        std::unique_lock lock(mutex_);
        nonces_.erase(nonce);
    }
}

std::size_t HandshakeNonces::size() const {
    std::shared_lock lock(mutex_);
    return nonces_.size();
}

}  // namespace mirrowdale::services::pairing
