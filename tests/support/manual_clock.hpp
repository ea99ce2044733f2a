#pragma once
// A clock that stands still until a test moves it; both of its clocks move together.

#include <mutex>

#include "util/time.hpp"

namespace mirrowdale::testing {

class ManualClock final : public util::Clock {
public:
    // Starts at `start` on the wall clock; the monotonic clock starts at an arbitrary fixed point.
    explicit ManualClock(util::SystemTime start = util::SystemTime{std::chrono::seconds{1'800'000'000}});

    util::SystemTime now() const override;
    util::SteadyTime steady_now() const override;

    void advance(std::chrono::nanoseconds by);
    // Moves only the wall clock, as a user changing the system time would.
    void set_wall(util::SystemTime t);

private:
    mutable std::mutex mutex_;
    util::SystemTime wall_;
    util::SteadyTime steady_;
};

}  // namespace mirrowdale::testing
