#pragma once
// Where the interpolation session routes learn the filter graph the SVP Manager bridge captured:
// the start-up wiring installs a reader on the state's graph seam that copies the active graph
// ({"kind", "revision", "snapshot_path", "snapshot_sha256"}) under its store's lock.  Until one is
// installed there is no graph, and a session cannot be opened.  Each state has its own.

#include <functional>
#include <mutex>
#include <optional>

#include "util/json.hpp"

namespace mirrowdale::state {

using SvpGraphSource = std::function<std::optional<util::json>()>;

class SvpGraphSeam {
public:
    // Replaces the reader (at start, and in tests).
    void install_svp_graph_source(SvpGraphSource source);

    // A copy of the active graph, or nothing.
    std::optional<util::json> active_svp_graph() const;

private:
    mutable std::mutex mutex_;
    SvpGraphSource source_;
};

}  // namespace mirrowdale::state
