#include "server/auth/rate_limit.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace mirrowdale::server {

RateLimiter::RateLimiter(ClockFn clock) : clock_(std::move(clock)) {}

RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShardCount];
}

std::optional<std::int64_t> RateLimiter::try_acquire(std::string_view key, std::size_t max_count,
                                                     std::chrono::seconds window) {
    const auto now = clock_();
    {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto& list = shard.attempts[std::string(key)];
        // An attempt exactly one window old has left the window.
        while (!list.empty() && now - list.front() >= window) list.pop_front();
        if (list.size() >= max_count) {
            auto remaining = window - (now - list.front());
            return std::chrono::duration_cast<std::chrono::seconds>(remaining).count() + 1;
        }
        list.push_back(now);
    }
    if (key_count() > kSweepThreshold) sweep(window);
    return std::nullopt;
}

std::size_t RateLimiter::key_count() const {
    std::size_t count = 0;
    for (const auto& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        count += shard.attempts.size();
    }
    return count;
}

// Removes keys none of whose attempts is younger than the window.  The test is made under the
// shard's lock at the moment of removal, so an attempt admitted meanwhile keeps its key.
void RateLimiter::sweep(std::chrono::seconds window) {
    const auto now = clock_();
    for (auto& shard : shards_) {
        std::unique_lock lock(shard.mutex);
        std::erase_if(shard.attempts, [&](const auto& entry) {
            const auto& list = entry.second;
            return std::none_of(list.begin(), list.end(), [&](auto t) { return now - t < window; });
        });
    }
}

ApiResult<void> check_rate_limit(RateLimiter& limiter, std::string_view key, std::size_t max_count,
                                 std::int64_t window_seconds) {
    if (auto wait = limiter.try_acquire(key, max_count, std::chrono::seconds(window_seconds))) {
        return std::unexpected(
            ApiError::too_many_requests(fmt::format("Rate limit exceeded. Try again in {} seconds", *wait)));
    }
    return {};
}

}  // namespace mirrowdale::server
