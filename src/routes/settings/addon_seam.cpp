/*
 * Keeps one process-wide table of add-on callbacks and forwards each add-on call to it.
 * `install_addon_ops` swaps in a new table under a mutex; the forwarders copy the shared pointer
 * under the same mutex and call the callback after releasing it, so a slow callback does not hold
 * up a swap. Where a callback is not set, install, start and stop return an error and the look-ups
 * return an empty result.
 */
#include "routes/settings/addon_seam.hpp"

#include <memory>
#include <mutex>

namespace mirrowdale::routes::settings {

namespace {

std::mutex& ops_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Starts with a default table rather than null, so the forwarders can dereference it before any
// install.
std::shared_ptr<const AddonOps>& ops_slot() {
    static std::shared_ptr<const AddonOps> slot = std::make_shared<const AddonOps>();
    return slot;
}

std::shared_ptr<const AddonOps> current_ops() {
    std::lock_guard lock(ops_mutex());
    return ops_slot();
}

}  // namespace

void install_addon_ops(AddonOps ops) {
    auto next = std::make_shared<const AddonOps>(std::move(ops));
    std::lock_guard lock(ops_mutex());
    ops_slot() = std::move(next);
}

AddonPresence addon_presence(std::string_view id) {
    auto ops = current_ops();
    return ops->presence ? ops->presence(id) : AddonPresence{};
}

std::expected<void, std::string> install_addon(std::string_view id) {
    auto ops = current_ops();
    if (!ops->install) return std::unexpected(std::string(kNoAddonManager));
    return ops->install(id);
}

boost::asio::awaitable<std::expected<void, std::string>> start_addon(std::string id) {
    auto ops = current_ops();
    if (!ops->start) co_return std::unexpected(std::string(kNoAddonManager));
    // `ops` lives in the coroutine frame and keeps the table alive across the suspension, even if
    // another is installed meanwhile.
    co_return co_await ops->start(std::move(id));
}

boost::asio::awaitable<std::expected<void, std::string>> stop_addon(std::string id) {
    auto ops = current_ops();
    if (!ops->stop) co_return std::unexpected(std::string(kNoAddonManager));
    co_return co_await ops->stop(std::move(id));
}

std::optional<std::string> addon_base_url(std::string_view id) {
    auto ops = current_ops();
    return ops->base_url ? ops->base_url(id) : std::nullopt;
}

AddonHeaders addon_headers(std::string_view id) {
    auto ops = current_ops();
    return ops->headers ? ops->headers(id) : AddonHeaders{};
}

}  // namespace mirrowdale::routes::settings
