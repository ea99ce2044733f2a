#include "util/outside_lane.hpp"

namespace mirrowdale::util {

OutsideLane::OutsideLane(std::size_t threads, std::size_t places) : pool_(threads), places_(places) {}

OutsideLane::~OutsideLane() { pool_.join(); }

OutsideLane::Place::~Place() {
    if (lane_) lane_->held_.fetch_sub(1);
}

std::optional<OutsideLane::Place> OutsideLane::enter() {
    std::size_t now = held_.load();
    do {
        if (now >= places_) return std::nullopt;
    } while (!held_.compare_exchange_weak(now, now + 1));
    return Place(this);
}

// Never destroyed: a download may still run when the process ends, and joining it would hold the
// exit up for as long (its child dies with the process).
OutsideLane& web_check_lane() {
    static auto* lane = new OutsideLane(4, 8);
    return *lane;
}

OutsideLane& web_download_lane() {
    static auto* lane = new OutsideLane(8, 8);
    return *lane;
}

}  // namespace mirrowdale::util
