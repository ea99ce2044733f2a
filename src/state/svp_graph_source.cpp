/*
 * Holds one replaceable reader and calls it on request.
 */
#include "state/svp_graph_source.hpp"

namespace mirrowdale::state {

void SvpGraphSeam::install_svp_graph_source(SvpGraphSource source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

std::optional<util::json> SvpGraphSeam::active_svp_graph() const {
    SvpGraphSource source;
    {
        std::lock_guard lock(mutex_);
        // Copied so the reader runs with this mutex free and may take its own lock.
        source = source_;
    }
    return source ? source() : std::nullopt;
}

}  // namespace mirrowdale::state
