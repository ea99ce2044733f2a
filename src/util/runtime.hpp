#pragma once
// The async runtime: one io_context run by a few threads for sockets, timers and coroutines, and a
// blocking pool for database and file work.  `co_await blocking(fn)` runs `fn` on the blocking
// pool and resumes the coroutine on the executor it came from.

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace mirrowdale::util {

namespace asio = boost::asio;

// The process-wide blocking pool. Created on first use with `threads` workers (0 picks a default).
asio::thread_pool& blocking_pool(std::size_t threads = 0);

// Owns the io_context and the threads that run it.
class Runtime {
public:
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    // Starts the worker threads; returns at once.
    void start();
    // Stops the io_context and joins its threads.
    void stop();

private:
    std::size_t thread_count_;
    asio::io_context context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// The outcome of a closure run on the blocking pool: its value, or "Task join error: {}" when it
// threw.
template <class T>
using Joined = std::expected<T, std::string>;

namespace detail {
template <class F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                          std::invoke_result_t<F>>;

// The body that runs on the pool.  It is a coroutine function taking `fn` by value, not a
// coroutine lambda capturing it: g++ 12 destroys the captures of a coroutine lambda handed to
// co_spawn twice.
template <class F>
asio::awaitable<Joined<BlockingResult<F>>> run_blocking_body(F fn) {
    using R = BlockingResult<F>;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            co_return R{};
        } else {
            co_return fn();
        }
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("Task join error: {}", e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("Task join error: unknown panic"));
    }
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes on the calling coroutine's executor.
// Name a lambda that captures anything with a destructor before handing it over
// (`auto work = [..] {..}; co_await blocking(std::move(work));`): g++ 12 destroys such a
// temporary twice when it is written inside the co_await expression.
template <class F>
asio::awaitable<Joined<detail::BlockingResult<F>>> blocking(F fn) {
    return asio::co_spawn(blocking_pool().get_executor(), detail::run_blocking_body<F>(std::move(fn)),
                          asio::use_awaitable);
}

}  // namespace mirrowdale::util
