#include "server/auth/password_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace mirrowdale::server {
namespace {

// One piece of password work through the gate: notes how many run at once, answers `i`.
boost::asio::awaitable<int> gated_work(std::atomic<int>& running, std::atomic<int>& peak, int i) {
    auto work = [&running, &peak, i] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        return i;
    };
    auto joined = co_await run_password_work(std::move(work));
    co_return joined.value_or(-1);
}

// A burst of password work never runs more than the gate's slots at once, and all of it finishes.
TEST(PasswordGate, BoundsConcurrentWork) {
    util::Runtime runtime(4);
    runtime.start();
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < 12; ++i) {
        results.push_back(
            boost::asio::co_spawn(runtime.executor(), gated_work(running, peak, i), boost::asio::use_future));
    }
    int sum = 0;
    for (auto& r : results) sum += r.get();
    EXPECT_EQ(sum, 66);
    EXPECT_LE(peak.load(), int(kPasswordWorkSlots));
    EXPECT_GE(peak.load(), 1);
    runtime.stop();
}

}  // namespace
}  // namespace mirrowdale::server
