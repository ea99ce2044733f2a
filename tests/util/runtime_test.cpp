/*
 * Checks that work handed to blocking() runs on a thread other than the awaiting coroutine's, and
 * that an exception thrown there comes back as an error text.
 */
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace mirrowdale::util {
namespace {

TEST(Blocking, RunsOnPoolAndReturnsValueOrJoinError) {
    Runtime rt(2);
    rt.start();
    auto fut = asio::co_spawn(
        rt.executor(),
        []() -> asio::awaitable<std::pair<Joined<int>, Joined<std::monostate>>> {
            auto caller = std::this_thread::get_id();
            // The lambda compares thread ids where it runs, so 42 shows that the work left the
            // coroutine's thread; -1 would mean it ran inline.
            auto elsewhere = [caller] { return std::this_thread::get_id() == caller ? -1 : 42; };
            auto ok = co_await blocking(std::move(elsewhere));
            auto bad = co_await blocking([] { throw std::runtime_error("boom"); });
            co_return std::pair{ok, bad};
        },
        asio::use_future);
    auto [ok, bad] = fut.get();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Task join error: boom");
}

}  // namespace
}  // namespace mirrowdale::util
