#pragma once
// Orders the interpolation start and stop requests.  Clients number their transitions; the gate
// refuses one older than the newest it admitted and gives every admitted request a ticket, the
// transition counter's value right after its admission.  A start stays current while the
// counter still equals its ticket, so a later admission makes every earlier start give up.
// The add-on orders its own start and stop requests by the same tickets, so every request the
// desktop sends it carries one.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace mirrowdale::state {

class SvpTransitionGate {
public:
    // The ticket, or nothing when a newer client id was already admitted.  Requests without a
    // client id are always admitted.
    std::optional<std::uint64_t> admit(std::optional<std::uint64_t> client_id);
    // The latest ticket handed out (0 before the first).
    std::uint64_t current() const { return counter_.load(); }

private:
    std::mutex mutex_;
    std::uint64_t highest_client_id_ = 0;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace mirrowdale::state
