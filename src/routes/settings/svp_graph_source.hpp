#pragma once
// Where the interpolation session routes learn the filter graph the SVP Manager bridge captured:
// the bridge installs a reader at start that copies the active graph ({"kind", "revision",
// "snapshot_path", "snapshot_sha256"}) under its store's lock.  Until one is installed there is
// no graph, and a session cannot be opened.

#include <functional>
#include <optional>

#include "util/json.hpp"

namespace mirrowdale::routes::settings {

using SvpGraphSource = std::function<std::optional<util::json>()>;

// Replaces the reader (at start, and in tests).
void install_svp_graph_source(SvpGraphSource source);

// A copy of the active graph, or nothing.
std::optional<util::json> active_svp_graph();

}  // namespace mirrowdale::routes::settings
