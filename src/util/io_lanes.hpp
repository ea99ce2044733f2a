#pragma once
// Lanes: io_contexts of their own, each run by one thread, for work that stays on one thread for
// its whole life (the server's connections). Busy connections spread over lanes never meet in one
// scheduler queue: a request read, answered and written on its lane takes no lock that another
// thread holds and wakes no other thread, which the runtime's shared io_context cannot promise
// under load. Blocking work still goes to the blocking pool and comes back to the lane.
//
// Lanes must outlive every io_context that holds objects of theirs: an acceptor that accepts
// onto a lane keeps a socket of the lane in its pending operation until its own io_context goes.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace mirrowdale::util {

// The CPUs this process may run on, at least one. Fewer than the machine has under taskset or a
// container's CPU set, where threads beyond them only take turns on the same CPUs, waking one
// another (std::thread::hardware_concurrency counts every CPU of the machine).
std::size_t usable_cpu_count();

class IoLanes {
public:
    // `count` lanes; 0 picks one per usable CPU, between 2 and 8.
    explicit IoLanes(std::size_t count = 0);
    ~IoLanes();
    IoLanes(const IoLanes&) = delete;
    IoLanes& operator=(const IoLanes&) = delete;

    // One executor per lane, in lane order.
    std::vector<boost::asio::any_io_executor> executors() const;
    // Starts the lanes' threads; returns at once.
    void start();
    // Stops every lane and joins its thread.
    void stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
};

}  // namespace mirrowdale::util
