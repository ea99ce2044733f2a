/*
 * Turns the count of body bytes received so far into a moving deadline, and that deadline into the
 * time a reader may still wait.
 */
#include "server/body_pace.hpp"

#include <algorithm>

namespace mirrowdale::server {

BodyPace::Clock::time_point BodyPace::deadline() const {
    // Whole seconds and the rest apart: a received count near its top never overflows the product.
    constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
    const std::uint64_t seconds = received_ / min_rate_;
    // Past a hundred years the sum could overflow the clock, so `max()` stands for no deadline,
    // which `left` reports as one year.
    if (seconds >= kMaxSeconds) return Clock::time_point::max();
    // With 2500 bytes at 1000 per second: 2 s, plus 500 * 1000 / 1000 = 500 ms.
    const auto earned = std::chrono::seconds(seconds) +
                        std::chrono::milliseconds(static_cast<std::uint64_t>(
                            static_cast<unsigned __int128>(received_ % min_rate_) * 1000 / min_rate_));
    return start_ + grace_ + earned;
}

std::chrono::milliseconds BodyPace::left(Clock::time_point now) const {
    auto end = deadline();
    if (end <= now) return std::chrono::milliseconds(0);
    if (end == Clock::time_point::max()) return std::chrono::hours(24 * 365);
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

}  // namespace mirrowdale::server
