#pragma once
// Snapshots of the SVP Manager's filter graphs.  The Manager may rewrite its script at any time,
// so no other component ever runs its file: a script the bridge accepts is copied into the
// process's private snapshot root as "graph-<revision>-<sha256>.vpy" (0600, in a 0700 folder of
// our own), and the store records which snapshot is active.  A revision number is never reused
// and a name is never written with other bytes; snapshot files are never deleted.
//
// Preparing writes the file, committing makes it active; callers hold the bridge's transition
// lock across both, so no other prepare comes between.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell_logic/svp_runtime.hpp"
#include "util/json.hpp"

namespace mirrowdale::shell_logic {

struct SvpManagerGraph {
    std::string kind = "manager_snapshot";
    std::uint64_t revision = 0;
    std::string snapshot_path;
    std::string snapshot_sha256;

    util::json to_json() const;
    friend bool operator==(const SvpManagerGraph&, const SvpManagerGraph&) = default;
};

struct PreparedGraph {
    SvpManagerGraph graph;
    bool is_new = false;
};

// Reads the script, and answers the active graph when its bytes are the active ones; otherwise
// writes the next revision's snapshot file.  `euid` must own the root.
std::expected<PreparedGraph, std::string> prepare_graph_snapshot(SvpSnapshotStore& store,
                                                                 const std::filesystem::path& script, uid_t euid);

// Makes a prepared graph active; refused when a later prepare has taken another revision.
std::expected<void, std::string> commit_graph_snapshot(SvpSnapshotStore& store, const PreparedGraph& prepared);

std::optional<SvpManagerGraph> active_manager_graph(SvpSnapshotStore& store);

// Forgets the active graph; the files stay.
void clear_active_graph(SvpSnapshotStore& store);

}  // namespace mirrowdale::shell_logic
