/*
 * Checks the client id and takes the ticket under one mutex, so admissions are strictly ordered.
 */
#include "state/svp_transition_gate.hpp"

namespace mirrowdale::state {

std::optional<std::uint64_t> SvpTransitionGate::admit(std::optional<std::uint64_t> client_id) {
    std::lock_guard lock(mutex_);
    if (client_id) {
        // An equal id passes: after 5, another 5 is admitted and 4 is refused.
        if (*client_id < highest_client_id_) return std::nullopt;
        highest_client_id_ = *client_id;
    }
    return counter_.fetch_add(1) + 1;
}

}  // namespace mirrowdale::state
