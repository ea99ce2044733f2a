#pragma once
// A wake-all notifier for coroutines: `notify_all` wakes every coroutine waiting at that moment; a
// notification given while nobody waits is not kept.  A waiter also gives up after its own time
// limit, so a lost notification costs at most that long.  Safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mirrowdale::services::task_queue {

class WakeNotifier {
public:
    // Answers true when woken by a notification, false when the limit ran out.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);
    void notify_all();
    // Coroutines waiting right now (tests use it to know a worker has gone idle).
    std::size_t waiting() const;

private:
    struct Waiter {
        boost::asio::steady_timer* timer;
        bool notified = false;
    };
    // Every use of a waiter's timer happens under this lock: timers are not safe to share
    // between threads otherwise.
    mutable std::mutex mutex_;
    std::uint64_t next_key_ = 0;
    std::unordered_map<std::uint64_t, Waiter> waiters_;
};

}  // namespace mirrowdale::services::task_queue
