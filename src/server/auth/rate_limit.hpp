#pragma once
// The API's one rate limiter: a sliding window of admitted attempts per key, on the monotonic
// clock.  Callers pick a key prefix of their own ("login:{}", the pairing routes' prefixes), a
// maximum count and a window; all share one store.  Refused attempts are not recorded, so a
// refusal never locks a key out for longer than the window.
//
// Two attempts under one key are decided one after the other (the key's shard is held for the
// decision), so a key is never admitted past its limit.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/api_error.hpp"

namespace mirrowdale::server {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    // More keys than this makes each admitted attempt sweep out keys with no recent attempt.
    static constexpr std::size_t kSweepThreshold = 1000;

    // `clock` stands in for the monotonic clock in tests.
    explicit RateLimiter(ClockFn clock = &Clock::now);

    // Admits and records the attempt, answering nothing, or refuses it and answers the number of
    // seconds to wait: the whole seconds left until the oldest attempt leaves the window, plus one.
    std::optional<std::int64_t> try_acquire(std::string_view key, std::size_t max_count,
                                            std::chrono::seconds window);

    // Number of keys stored (each shard read in turn, so it may be slightly stale).
    std::size_t key_count() const;

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::deque<Clock::time_point>> attempts;
    };
    static constexpr std::size_t kShardCount = 16;

    Shard& shard_for(std::string_view key);
    void sweep(std::chrono::seconds window);

    ClockFn clock_;
    std::array<Shard, kShardCount> shards_;
};

// Admits and records an attempt under `key`, or answers 429
// "Rate limit exceeded. Try again in {} seconds".
ApiResult<void> check_rate_limit(RateLimiter& limiter, std::string_view key, std::size_t max_count,
                                 std::int64_t window_seconds);

}  // namespace mirrowdale::server
