#include "util/runtime.hpp"

#include <algorithm>

#include "util/io_lanes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace mirrowdale::util {

asio::thread_pool& blocking_pool(std::size_t threads) {
    // Never destroyed: work still queued at exit may hold executors of io_contexts that are
    // already gone, and tearing the pool down then would touch them.
    static auto* pool = new asio::thread_pool(
        threads ? threads : std::max<std::size_t>(16, std::thread::hardware_concurrency() * 2));
    return *pool;
}

Runtime::Runtime(std::size_t threads)
    : thread_count_(threads ? threads : std::clamp<std::size_t>(usable_cpu_count(), 2, 8)),
      context_(static_cast<int>(thread_count_)) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    if (!threads_.empty()) return;
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        context_.get_executor());
    for (std::size_t i = 0; i < thread_count_; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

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
