#pragma once
// The cast add-on as the add-on manager runs it: found while its status is running, reached at
// the manager's loopback address with the sidecar's per-start access token.

#include <memory>

#include "services/cast/cast_state.hpp"

namespace mirrowdale::services::addons {
class AddonManager;
}

namespace mirrowdale::services::cast {

inline constexpr std::string_view kCastAddonId = "cast";

CastAddonLocator addon_manager_locator(std::weak_ptr<addons::AddonManager> manager);

}  // namespace mirrowdale::services::cast
