/*
 * Creates the process-wide thread pools on first use and runs the io_context on a fixed set of
 * threads. The pools are function-local statics, so concurrent first calls still create one. A
 * Runtime does nothing until start(), and its destructor goes through stop().
 */
#include "util/runtime.hpp"

#include <algorithm>

#include "util/io_lanes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace mirrowdale::util {

namespace {

// The sizes of the process's pools. The blocking pool's threads mostly wait (on SQLite, on the
// disk), so it holds more than there are processors; the fan-out and tile pools compute.
std::size_t default_blocking_threads() { return std::max<std::size_t>(16, std::thread::hardware_concurrency() * 2); }
// hardware_concurrency() may return 0 when the count is unknown, so the floor also keeps the pool
// from being empty.
std::size_t fan_out_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
constexpr std::size_t kMostTileThreads = 8;

}  // namespace

asio::thread_pool& blocking_pool(std::size_t threads) {
    static auto* pool = new asio::thread_pool(threads ? threads : default_blocking_threads());
    return *pool;
}

asio::thread_pool& fan_out_pool() {
    static auto* pool = new asio::thread_pool(fan_out_threads());
    return *pool;
}

std::size_t tile_threads() {
    static const std::size_t threads = std::clamp<std::size_t>(usable_cpu_count(), 1, kMostTileThreads);
    return threads;
}

asio::thread_pool* tile_pool() {
    static auto* pool = tile_threads() > 1 ? new asio::thread_pool(tile_threads() - 1) : nullptr;
    return pool;
}

// thread_count_ is declared before context_, so it is already set when it becomes the concurrency
// hint.
Runtime::Runtime(std::size_t threads)
    : thread_count_(threads ? threads : std::clamp<std::size_t>(usable_cpu_count(), 2, 8)),
      context_(static_cast<int>(thread_count_)) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    if (!threads_.empty()) return;
    // The guard must exist before the threads do: run() returns at once on a context without work.
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        context_.get_executor());
    for (std::size_t i = 0; i < thread_count_; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

// Handlers still queued are not waited for. Call it from outside the runtime's threads, since a
// thread cannot join itself. Clearing the list lets the destructor call it again harmlessly.
void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace mirrowdale::util
