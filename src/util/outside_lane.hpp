#pragma once
// A lane of its own for work that waits on the outside world (another host, a program that
// fetches from one) or runs long (a remux of a whole film): its own threads, a bound on the work
// it holds, and a deadline for each piece.  A slow or silent site then fills this lane and no
// other: the blocking pool that answers the library never waits for it, and work past the bound
// is refused at once instead of queueing without end.  Work held beyond the lane's threads waits
// in line for one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "util/runtime.hpp"

namespace mirrowdale::util {

class OutsideLane {
public:
    // `threads` run the work; at most `places` pieces are held at once, running or waiting.
    OutsideLane(std::size_t threads, std::size_t places);
    ~OutsideLane();
    OutsideLane(const OutsideLane&) = delete;
    OutsideLane& operator=(const OutsideLane&) = delete;

    // A place in the lane, given back when it goes.
    class Place {
    public:
        Place(Place&& other) noexcept : lane_(other.lane_) { other.lane_ = nullptr; }
        Place& operator=(Place&&) = delete;
        ~Place();

    private:
        friend class OutsideLane;
        explicit Place(OutsideLane* lane) : lane_(lane) {}
        OutsideLane* lane_;
    };

    // A place, or nothing when every place is taken.
    std::optional<Place> enter();
    std::size_t held() const { return held_.load(); }

    // Runs `fn` on the lane's threads and resumes on the caller's executor; the caller holds a
    // place for as long as it runs.  `fn` keeps its own deadline (a child's time limit, a
    // socket's): the lane cannot stop a thread.
    template <class F>
    asio::awaitable<Joined<detail::BlockingResult<F>>> run(const Place&, F fn) {
        return blocking_on(pool_, std::move(fn));
    }

    // Runs `fn` on the lane's threads and returns at once, for work that outlives its caller; the
    // place goes with it and is given back when `fn` has ended.  What `fn` throws is dropped.
    template <class F>
    void post(Place place, F fn) {
        asio::post(pool_, [place = std::move(place), fn = std::move(fn)]() mutable { (void)detail::run_caught(fn); });
    }

private:
    asio::thread_pool pool_;
    std::size_t places_;
    std::atomic<std::size_t> held_{0};
};

// Checks of web addresses (yt-dlp's metadata runs): a few at once, each within its time limit.
OutsideLane& web_check_lane();
// Web-video downloads, which run long: one thread each, no waiting.
OutsideLane& web_download_lane();

}  // namespace mirrowdale::util
