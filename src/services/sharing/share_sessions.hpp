#pragma once
// Share sessions: a random token that lets someone without an account play one image or video of
// the primary library and follow the sharer's playback live.  Sessions live in memory only.
//
// A link is a credential handed to strangers, so it does not live for ever: each session expires
// `kShareLifetime` after its creation, at most `kMaxShareSessions` are open at once, and only the
// holder of the controller secret returned at creation may change the playback that viewers follow.
// The secret is kept as its SHA-256 digest and compared in constant time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "services/pairing/encoding.hpp"
#include "util/broadcast_channel.hpp"

namespace mirrowdale::services::sharing {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kShareEventCapacity = 64;
inline constexpr std::chrono::hours kShareLifetime{24};
inline constexpr std::size_t kMaxShareSessions = 100;
inline constexpr std::uint32_t kMaxCreationsPerWindow = 30;
inline constexpr std::chrono::seconds kCreationWindow{60};

struct SharePlaybackState {
    bool is_playing = false;
    double current_time = 0.0;
    std::string updated_at;
};

struct ShareSession {
    std::string token;
    std::int64_t image_id = 0;
    // The directory whose database holds the image, resolved at creation.
    std::int64_t directory_id = 0;
    std::string created_at;
    std::string created_by_ip;
    SharePlaybackState playback;
    std::shared_ptr<util::BroadcastChannel> events;
    pairing::Digest controller_digest{};
    Clock::time_point expires_at;
};

// What creation hands back besides the session itself: the controller secret, shown once.
struct NewShare {
    ShareSession session;
    std::string controller_secret;
};

enum class SyncOutcome { Stored, Unknown, Refused };

class ShareSessions {
public:
    // A new session for the image with a fresh token, secret and event channel; none when
    // `kMaxShareSessions` unexpired sessions are open already.
    std::optional<NewShare> create(std::int64_t image_id, std::int64_t directory_id, std::string created_by_ip,
                                   std::string created_at, Clock::time_point now = Clock::now());

    // A copy of the unexpired session under the token.
    std::optional<ShareSession> find(const std::string& token, Clock::time_point now = Clock::now());

    // Removes the session (expired ones count as absent); its event streams end once read out.
    bool remove(const std::string& token, Clock::time_point now = Clock::now());

    // Stores the playback state when `secret` is the session's controller secret, and hands back
    // the channel to relay it on (the send happens outside the lock).
    SyncOutcome sync(const std::string& token, std::string_view secret, SharePlaybackState playback,
                     std::shared_ptr<util::BroadcastChannel>& channel, Clock::time_point now = Clock::now());

    // A receiver of the session's events and the playback state at the moment it attached.
    std::optional<std::pair<util::Subscriber, SharePlaybackState>> subscribe(const std::string& token,
                                                                             Clock::time_point now = Clock::now());

    // The sessions of an image that moved into another directory's database follow it there.
    void relocate(std::int64_t from_directory, std::int64_t image_id, std::int64_t to_directory,
                  std::int64_t new_image_id);

    std::size_t size() const;

private:
    void purge_expired_locked(Clock::time_point now);

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, ShareSession> sessions_;
};

// The fixed-window creation limit per client address: at most `kMaxCreationsPerWindow` attempts in
// a window of `kCreationWindow` that opens with the first attempt after the previous one ran out.
// Refused attempts count too.
class ShareCreationWindows {
public:
    bool admit(const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::uint32_t count = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

}  // namespace mirrowdale::services::sharing
