#pragma once
// The real directory watcher over a running server's libraries, published in its state as the
// start-up job does, with short waits: what the user's folders and the server's own operations
// do happens with the watcher looking. Its task queue takes nothing (the server's queue is not
// running in these tests) unless the test hands it one; `wait_until` polls a condition with a
// deadline.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "services/watch/directory_watcher.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::testing {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// One runtime for the whole test program: the watcher stays in the server's state, with its timers,
// after the test has stopped it.
inline util::Runtime& live_watcher_runtime() {
    static util::Runtime* runtime = [] {
        auto* r = new util::Runtime(2);
        r->start();
        return r;
    }();
    return *runtime;
}

class LiveWatcher {
public:
    explicit LiveWatcher(state::AppState state, services::EnqueueTask enqueue = {}) {
        auto context = std::make_shared<services::WatcherContext>();
        context->libraries = state->libraries;
        context->events = state->events;
        context->executor = live_watcher_runtime().executor();
        context->enqueue_task = enqueue ? std::move(enqueue) : [](std::string_view, const nlohmann::json&, int) {
            return std::expected<std::optional<std::int64_t>, std::string>(std::optional<std::int64_t>());
        };
        context->timings.settle = std::chrono::milliseconds(50);
        context->timings.recheck = std::chrono::milliseconds(50);
        context->timings.busy_retry_step = std::chrono::milliseconds(20);
        context->timings.parent_poll = std::chrono::milliseconds(50);
        in_flight_ = context->tasks_in_flight;
        services::start_directory_watcher_service(context, state->directory_watcher);
        watcher_ = state->directory_watcher.get();
        EXPECT_TRUE(watcher_ && watcher_->hub()) << (watcher_ ? watcher_->hub_error() : "no watcher published");
        if (watcher_ && watcher_->start_job().valid()) watcher_->start_job().wait();
    }

    ~LiveWatcher() {
        if (watcher_) watcher_->stop();
        // Tasks still on their way would outlive the test's folders.
        EXPECT_TRUE(wait_until([&] { return in_flight_->load() == 0; }));
    }

    LiveWatcher(const LiveWatcher&) = delete;
    LiveWatcher& operator=(const LiveWatcher&) = delete;

    services::DirectoryWatcher& service() { return *watcher_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> in_flight_;
    std::shared_ptr<services::DirectoryWatcher> watcher_;
};

}  // namespace mirrowdale::testing
