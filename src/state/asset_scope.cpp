/*
 * Keeps the first non-empty grant and hands out copies, so a caller runs it without holding the
 * mutex.
 */
#include "state/asset_scope.hpp"

namespace mirrowdale::state {

bool AssetScopeSlot::set(AssetGrant grant) {
    std::lock_guard lock(mutex_);
    if (grant_) return false;
    grant_ = std::move(grant);
    return true;
}

AssetGrant AssetScopeSlot::get() const {
    std::lock_guard lock(mutex_);
    return grant_;
}

}  // namespace mirrowdale::state
