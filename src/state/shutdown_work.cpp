/*
 * Collects named steps under a mutex and runs them once from a copy, logging a failure under the
 * step's name and raising the done flag last.
 */
#include "state/shutdown_work.hpp"

#include <exception>

#include "util/log.hpp"

namespace mirrowdale::state {

void ShutdownWork::add_step(std::string name, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    steps_.emplace_back(std::move(name), std::move(step));
}

void ShutdownWork::run_once() {
    std::call_once(once_, [this] {
        std::vector<std::pair<std::string, std::function<void()>>> steps;
        {
            std::lock_guard lock(mutex_);
            // The copy frees the mutex while steps run, so a step may call add_step without
            // deadlock; a step added then is not run.
            steps = steps_;
        }
        // A step that throws must not keep the rest from running, nor make call_once retry.
        for (auto& [name, step] : steps) {
            try {
                step();
            } catch (const std::exception& e) {
                util::log::error("mirrowdale_lib", "[Shutdown] {} failed: {}", name, e.what());
            } catch (...) {
                util::log::error("mirrowdale_lib", "[Shutdown] {} failed", name);
            }
        }
        done_ = true;
    });
}

}  // namespace mirrowdale::state
