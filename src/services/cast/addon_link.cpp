#include "services/cast/addon_link.hpp"

#include "services/addons/manager.hpp"

namespace mirrowdale::services::cast {

CastAddonLocator addon_manager_locator(std::weak_ptr<addons::AddonManager> manager) {
    return [manager = std::move(manager)]() -> std::optional<CastAddonEndpoint> {
        auto held = manager.lock();
        if (!held) return std::nullopt;
        // The base URL is given only while the add-on's status is running.
        auto base = held->addon_base_url(kCastAddonId);
        if (!base) return std::nullopt;
        return CastAddonEndpoint{std::move(*base), held->addon_headers(kCastAddonId)};
    };
}

}  // namespace mirrowdale::services::cast
