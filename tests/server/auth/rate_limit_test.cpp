#include "server/auth/rate_limit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mirrowdale::server {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock the test moves by hand.
struct ManualClock {
    RateLimiter::Clock::time_point now{std::chrono::hours(1000)};
    RateLimiter::ClockFn fn() {
        return [this] { return now; };
    }
};

TEST(RateLimiter, FiveInWindowThenRefusedUntilOldestLeaves) {
    ManualClock clock;
    RateLimiter limiter(clock.fn());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.try_acquire("login:1.2.3.4", 5, 900s)) << i;
        clock.now += 10s;
    }
    // Oldest attempt is 50 s old: 850 s remain, plus one.
    EXPECT_EQ(limiter.try_acquire("login:1.2.3.4", 5, 900s), 851);
    // A refusal is not recorded, so it does not lengthen the wait.
    clock.now += 100500ms;  // oldest now 150.5 s old
    EXPECT_EQ(limiter.try_acquire("login:1.2.3.4", 5, 900s), 750);
    clock.now += 749500ms;  // oldest exactly 900 s old: it has left the window
    EXPECT_FALSE(limiter.try_acquire("login:1.2.3.4", 5, 900s));
    EXPECT_TRUE(limiter.try_acquire("login:1.2.3.4", 5, 900s)) << "second oldest still inside";
}

TEST(RateLimiter, WaitRoundsFractionDown) {
    ManualClock clock;
    RateLimiter limiter(clock.fn());
    ASSERT_FALSE(limiter.try_acquire("k", 1, 900s));
    clock.now += 100500ms;
    EXPECT_EQ(limiter.try_acquire("k", 1, 900s), 800);
    clock.now -= 500ms;
    EXPECT_EQ(limiter.try_acquire("k", 1, 900s), 801);
}

TEST(RateLimiter, KeysAreExactTexts) {
    ManualClock clock;
    RateLimiter limiter(clock.fn());
    ASSERT_FALSE(limiter.try_acquire("login:10.0.0.1", 1, 60s));
    EXPECT_TRUE(limiter.try_acquire("login:10.0.0.1", 1, 60s));
    EXPECT_FALSE(limiter.try_acquire("pairing:10.0.0.1", 1, 60s));
    EXPECT_FALSE(limiter.try_acquire("LOGIN:10.0.0.1", 1, 60s));
}

TEST(RateLimiter, SweepStartsAboveThousandKeysAndKeepsRecentOnes) {
    ManualClock clock;
    RateLimiter limiter(clock.fn());
    for (int i = 0; i < 999; ++i) ASSERT_FALSE(limiter.try_acquire(fmt::format("old:{}", i), 5, 60s));
    clock.now += 30s;
    ASSERT_FALSE(limiter.try_acquire("recent", 5, 60s));
    EXPECT_EQ(limiter.key_count(), 1000u) << "exactly 1000 keys: no sweep";
    clock.now += 31s;  // the 999 old keys are now fully expired, "recent" is 31 s old
    ASSERT_FALSE(limiter.try_acquire("current", 5, 60s));
    EXPECT_EQ(limiter.key_count(), 2u) << "the 1001st key triggers a sweep";
    // Both kept keys still hold their attempts.
    EXPECT_EQ(limiter.try_acquire("recent", 1, 60s), 30);
    EXPECT_EQ(limiter.try_acquire("current", 1, 60s), 61);
}

}  // namespace
}  // namespace mirrowdale::server
