#include "services/task_queue/wake_notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirrowdale::services::task_queue {

namespace asio = boost::asio;

asio::awaitable<bool> WakeNotifier::wait_for(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::uint64_t key = 0;
    {
        std::lock_guard lock(mutex_);
        key = next_key_++;
        waiters_.emplace(key, Waiter{&timer});
    }
    // The wait is started under the lock, so a notify_all from another thread can never touch the
    // timer while it is being armed.
    // A notification that came before the wait was armed still ends it at once.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto arm = [this, &timer, key](auto handler) {
        std::lock_guard lock(mutex_);
        timer.async_wait(std::move(handler));
        if (waiters_.at(key).notified) timer.cancel();
    };
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(arm), token);
    std::lock_guard lock(mutex_);
    bool notified = waiters_.at(key).notified;
    waiters_.erase(key);
    co_return notified;
}

void WakeNotifier::notify_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, waiter] : waiters_) {
        if (waiter.notified) continue;
        waiter.notified = true;
        waiter.timer->cancel();
    }
}

std::size_t WakeNotifier::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace mirrowdale::services::task_queue
