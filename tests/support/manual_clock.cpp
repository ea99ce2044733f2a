/*
 * Keeps a wall time and a monotonic time behind one mutex. advance moves both in one locked step,
 * while set_wall leaves the monotonic time alone.
 */
#include "support/manual_clock.hpp"

namespace mirrowdale::testing {

ManualClock::ManualClock(util::SystemTime start) : wall_(start), steady_(util::SteadyTime{std::chrono::hours{1000}}) {}

util::SystemTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

util::SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    // Each clock cuts `by` toward zero to its own tick.
    wall_ += std::chrono::duration_cast<util::SystemTime::duration>(by);
    steady_ += std::chrono::duration_cast<util::SteadyTime::duration>(by);
}

void ManualClock::set_wall(util::SystemTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace mirrowdale::testing
