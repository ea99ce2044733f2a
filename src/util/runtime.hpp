#pragma once
// The async runtime: one io_context run by a few threads for sockets, timers and coroutines, and a
// blocking pool for database and file work.  `co_await blocking(fn)` runs `fn` on the blocking
// pool and resumes the coroutine on the executor it came from.

#include <chrono>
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
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace mirrowdale::util {

namespace asio = boost::asio;

// The process's pools for blocking and processor-bound work. Each is made on first use and never
// destroyed: work still queued at exit may hold executors of io_contexts that are already gone.
// Their sizes are set in one place, at the top of runtime.cpp.

// Database and file work (`co_await blocking(fn)`). `threads` 0 picks the default; the first call
// decides.
asio::thread_pool& blocking_pool(std::size_t threads = 0);

// The directory databases of one image listing, read side by side while the request's
// blocking-pool thread waits for them (services/image_search).
asio::thread_pool& fan_out_pool();

// The tiles of one picture's pixel work, which the calling thread works through beside the pool
// (services/editing). `tile_threads` counts the threads on one picture, the caller's included:
// one fewer pool threads than the processors the process may run on, eight at most in all.
// No pool (nullptr) where one processor is all there is.
std::size_t tile_threads();
asio::thread_pool* tile_pool();

// Owns the io_context and the threads that run it.
class Runtime {
public:
    // `threads` 0: one per usable CPU (see usable_cpu_count), between 2 and 8.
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

template <class F>
Joined<BlockingResult<F>> run_caught(F& fn) noexcept {
    using R = BlockingResult<F>;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            return R{};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Task join error: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("Task join error: unknown panic"));
    }
}
}  // namespace detail

// Runs `fn` on `pool` and resumes on the calling coroutine's executor.
// The caller's executor is kept busy by a work guard that travels with the result and is let go
// on that executor, so handing the result back is the last thing a pool thread does with the
// caller's io_context: nothing on the pool touches it once the caller has resumed and may have
// torn it down.
// Name a lambda that captures anything with a destructor before handing it over
// (`auto work = [..] {..}; co_await blocking(std::move(work));`; src/README.md, "Coroutines and g++ 12").
template <class F>
asio::awaitable<Joined<detail::BlockingResult<F>>> blocking_on(asio::thread_pool& pool, F fn) {
    using Result = Joined<detail::BlockingResult<F>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        [&pool](auto handler, F job) {
            auto guard = asio::make_work_guard(handler);
            asio::post(pool, [handler = std::move(handler), guard = std::move(guard), job = std::move(job)]() mutable {
                Result result = [&] {
                    F local = std::move(job);
                    return detail::run_caught(local);
                }();
                auto target = guard.get_executor();
                asio::post(target, [handler = std::move(handler), guard = std::move(guard),
                                    result = std::move(result)]() mutable {
                    guard.reset();
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

// `blocking_on` the process-wide blocking pool.
template <class F>
asio::awaitable<Joined<detail::BlockingResult<F>>> blocking(F fn) {
    return blocking_on(blocking_pool(), std::move(fn));
}

// Waits `duration` on the calling coroutine's executor. A cancelled wait ends early, without an
// exception.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace mirrowdale::util
