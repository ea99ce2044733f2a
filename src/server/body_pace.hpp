#pragma once
// The least pace of a request body: a fixed allowance, grown by a second for every `min_rate`
// bytes received. Reads of the body must end by `deadline()`; a body that falls behind has had
// its time, whatever the gaps between its bytes.

#include <chrono>
#include <cstdint>

namespace mirrowdale::server {

class BodyPace {
public:
    using Clock = std::chrono::steady_clock;

    BodyPace(Clock::time_point start, std::chrono::milliseconds grace, std::uint64_t min_rate)
        : start_(start), grace_(grace), min_rate_(min_rate == 0 ? 1 : min_rate) {}

    void received(std::uint64_t bytes) { received_ += bytes; }
    Clock::time_point deadline() const;
    // Time left until the deadline from `now`, never below zero.
    std::chrono::milliseconds left(Clock::time_point now) const;

private:
    Clock::time_point start_;
    std::chrono::milliseconds grace_;
    std::uint64_t min_rate_;
    std::uint64_t received_ = 0;
};

}  // namespace mirrowdale::server
