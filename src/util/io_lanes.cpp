#include "util/io_lanes.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include <fmt/format.h>

namespace mirrowdale::util {

std::size_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

IoLanes::IoLanes(std::size_t count) {
    if (count == 0) count = std::clamp<std::size_t>(usable_cpu_count(), 2, 8);
    // Each io_context is told it has one thread: its scheduler then skips the wake-ups of other
    // threads that a shared one needs.
    for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<boost::asio::io_context>(1));
}

IoLanes::~IoLanes() { stop(); }

std::vector<boost::asio::any_io_executor> IoLanes::executors() const {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& lane : lanes_) executors.push_back(lane->get_executor());
    return executors;
}

void IoLanes::start() {
    if (!threads_.empty()) return;
    for (auto& lane : lanes_) {
        lane->restart();  // a lane stopped before runs again
        work_.push_back(boost::asio::make_work_guard(*lane));
        auto name = fmt::format("io-lane-{}", threads_.size());
        threads_.emplace_back([context = lane.get(), name = std::move(name)] {
            // Named, so that a lane stands out in top, perf and a debugger.
            ::pthread_setname_np(::pthread_self(), name.c_str());
            context->run();
        });
    }
}

void IoLanes::stop() {
    work_.clear();
    for (auto& lane : lanes_) lane->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace mirrowdale::util
