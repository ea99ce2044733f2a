/*
 * Passes add-on requests to a replaceable set of functions. Each call takes its own reference to
 * the current set under the mutex and runs the function after releasing it, so a slow operation
 * blocks neither a replacement nor other calls. A function that is not set gives the fallback
 * answer of its method.
 */
#include "state/addon_seam.hpp"

namespace mirrowdale::state {

namespace {

using Result = std::expected<void, std::string>;

// The coroutines hold the operations they started with: a replacement while one runs must not
// destroy the function it is running in.
boost::asio::awaitable<Result> started(std::shared_ptr<const AddonOps> ops, std::string id) {
    if (!ops->start) co_return std::unexpected(std::string(kNoAddonManager));
    co_return co_await ops->start(std::move(id));
}

boost::asio::awaitable<Result> stopped(std::shared_ptr<const AddonOps> ops, std::string id) {
    if (!ops->stop) co_return std::unexpected(std::string(kNoAddonManager));
    co_return co_await ops->stop(std::move(id));
}

}  // namespace

// Starts with an empty set rather than a null pointer, so the methods can dereference `ops_`
// without a check.
AddonSeam::AddonSeam() : ops_(std::make_shared<const AddonOps>()) {}

void AddonSeam::install_addon_ops(AddonOps ops) {
    // Built before locking, so the mutex covers only the pointer exchange.
    auto next = std::make_shared<const AddonOps>(std::move(ops));
    std::lock_guard lock(mutex_);
    ops_ = std::move(next);
}

std::shared_ptr<const AddonOps> AddonSeam::current() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

AddonPresence AddonSeam::addon_presence(std::string_view id) const {
    auto ops = current();
    return ops->presence ? ops->presence(id) : AddonPresence{};
}

Result AddonSeam::install_addon(std::string_view id) const {
    auto ops = current();
    if (!ops->install) return std::unexpected(std::string(kNoAddonManager));
    return ops->install(id);
}

boost::asio::awaitable<Result> AddonSeam::start_addon(std::string id) const {
    // This is not a coroutine itself: current() runs at the call, not at the first await. A
    // replacement made between the two does not affect this start, and a missing function is
    // reported only once the result is awaited.
    return started(current(), std::move(id));
}

boost::asio::awaitable<Result> AddonSeam::stop_addon(std::string id) const { return stopped(current(), std::move(id)); }

std::optional<std::string> AddonSeam::addon_base_url(std::string_view id) const {
    auto ops = current();
    return ops->base_url ? ops->base_url(id) : std::nullopt;
}

AddonHeaders AddonSeam::addon_headers(std::string_view id) const {
    auto ops = current();
    return ops->headers ? ops->headers(id) : AddonHeaders{};
}

}  // namespace mirrowdale::state
