#pragma once
// The stop work of a graceful shutdown, done once per process. The services that own processes
// or streams which must not outlive the program (add-on sidecars, transcodes) each register a
// step; the first shutdown runs every step in the order registered, and shutdowns that arrive
// meanwhile wait until it has finished. The directory watchers, the task-queue workers and the
// HTTP server register nothing: they end with the process.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mirrowdale::state {

class ShutdownWork {
public:
    // A blocking step; what it reports goes to the log, never to the caller.
    void add_step(std::string name, std::function<void()> step);
    // Runs the steps the first time; later callers return once that run has ended. Blocking:
    // call it from the blocking pool.
    void run_once();
    bool done() const { return done_.load(); }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::function<void()>>> steps_;
    std::once_flag once_;
    std::atomic<bool> done_{false};
};

}  // namespace mirrowdale::state
