/*
 * Keeps image shares in memory by token and limits how many are created. A share is made with a
 * controller secret of which the store keeps only the digest; sync checks that secret before
 * replacing the playback state, and subscribe hands a viewer the state with a subscription.
 * Callers pass in the time, and a share counts as gone from the instant expires_at is reached,
 * even while its entry is still in the map.
 */
#include "services/sharing/share_sessions.hpp"

#include "util/uuid.hpp"

namespace mirrowdale::services::sharing {

std::optional<NewShare> ShareSessions::create(std::int64_t image_id, std::int64_t directory_id,
                                              std::string created_by_ip, std::string created_at,
                                              Clock::time_point now) {
    NewShare made;
    made.controller_secret = pairing::new_pairing_secret();
    ShareSession& session = made.session;
    session.token = util::new_uuid_v4();
    session.image_id = image_id;
    session.directory_id = directory_id;
    session.created_by_ip = std::move(created_by_ip);
    // Copied here before created_at is moved from on the next line; swapping the two would leave
    // updated_at with a moved-from string.
    session.playback.updated_at = created_at;
    session.created_at = std::move(created_at);
    session.events = std::make_shared<util::BroadcastChannel>(kShareEventCapacity);
    session.controller_digest = pairing::sha256(made.controller_secret);
    session.expires_at = now + kShareLifetime;

    std::unique_lock lock(mutex_);
    // Purging before the count keeps expired shares from using up the limit.
    purge_expired_locked(now);
    if (sessions_.size() >= kMaxShareSessions) return std::nullopt;
    // Stores a copy, so the caller's session and the stored one share the same event channel
    // through its shared_ptr.
    sessions_[session.token] = session;
    return made;
}

std::optional<ShareSession> ShareSessions::find(const std::string& token, Clock::time_point now) {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || it->second.expires_at <= now) return std::nullopt;
    // The caller gets a snapshot; later syncs do not show in it, though its channel is the live
    // one.
    return it->second;
}

// An expired entry is erased as well but answered with false, just like an unknown token.
bool ShareSessions::remove(const std::string& token, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    const bool live = it->second.expires_at > now;
    sessions_.erase(it);
    return live;
}

SyncOutcome ShareSessions::sync(const std::string& token, std::string_view secret, SharePlaybackState playback,
                                std::shared_ptr<util::BroadcastChannel>& channel, Clock::time_point now) {
    // Hashed before locking to keep the exclusive section short. Comparing digests also means both
    // sides have 32 bytes, whatever the length of the secret presented.
    const auto presented = pairing::sha256(secret);
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || it->second.expires_at <= now) return SyncOutcome::Unknown;
    if (!pairing::constant_time_equal(pairing::digest_bytes(presented),
                                      pairing::digest_bytes(it->second.controller_digest))) {
        return SyncOutcome::Refused;
    }
    it->second.playback = std::move(playback);
    // Set only on success; with Unknown or Refused the caller's pointer is left as it was. The
    // caller can use the channel after the lock is gone.
    channel = it->second.events;
    return SyncOutcome::Stored;
}

std::optional<std::pair<util::Subscriber, SharePlaybackState>> ShareSessions::subscribe(const std::string& token,
                                                                                        Clock::time_point now) {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || it->second.expires_at <= now) return std::nullopt;
    // Both are taken under one lock, so no sync can store a new state between the subscription and
    // the snapshot.
    return std::pair{it->second.events->subscribe(), it->second.playback};
}

// Rewrites the location in every share of the image, as several may exist; tokens, secrets and
// subscribers are untouched, so open links go on working.
void ShareSessions::relocate(std::int64_t from_directory, std::int64_t image_id, std::int64_t to_directory,
                             std::int64_t new_image_id) {
    std::unique_lock lock(mutex_);
    for (auto& [token, session] : sessions_) {
        if (session.directory_id != from_directory || session.image_id != image_id) continue;
        session.directory_id = to_directory;
        session.image_id = new_image_id;
    }
}

std::size_t ShareSessions::size() const {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

// The caller must hold the exclusive lock, as create does; locking again here would deadlock.
void ShareSessions::purge_expired_locked(Clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

bool ShareCreationWindows::admit(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing window alone, so now and 0 apply only to an address not seen
    // before.
    Window& window = windows_.try_emplace(address, Window{now, 0}).first->second;
    if (now - window.start > kCreationWindow) window = Window{now, 0};
    // Refused attempts are counted too, but the start does not move, so they do not prolong the
    // window. The attempt numbered kMaxCreationsPerWindow is still admitted, the next one is not.
    ++window.count;
    return window.count <= kMaxCreationsPerWindow;
}

}  // namespace mirrowdale::services::sharing
