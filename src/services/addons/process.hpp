#pragma once
// The handle of a running sidecar, shared by its runtime entry and by a start or stop working with
// it.  The child leads its own process group; every kill goes to the whole group.

#include <mutex>
#include <optional>

#include "util/subprocess.hpp"

namespace mirrowdale::services::addons {

struct SidecarProcess {
    explicit SidecarProcess(util::Child c) : child(std::move(c)) {}
    std::mutex mutex;
    util::Child child;
    std::optional<util::ExitStatus> exit;  // set once reaped

    // SIGKILL to the group unless the child was reaped already.
    void kill() {
        std::lock_guard lock(mutex);
        if (!exit) child.kill_group();
    }
    // Reaps the child if it has ended.
    std::optional<util::ExitStatus> poll() {
        std::lock_guard lock(mutex);
        if (!exit) exit = child.try_wait();
        return exit;
    }
    // Waits up to `limit` for the end; blocking.
    std::optional<util::ExitStatus> wait_for(std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex);
        if (!exit) exit = child.wait_for(limit);
        return exit;
    }
};

}  // namespace mirrowdale::services::addons
