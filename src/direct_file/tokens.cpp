/*
 * Guards the token map with a shared mutex: registering and releasing lock it exclusively, while
 * lookups share it and answer a copy that a later registration cannot pull away.
 */
#include "direct_file/tokens.hpp"

#include <mutex>

#include "util/uuid.hpp"

namespace mirrowdale::direct_file {

std::string DirectFileTokens::register_path(std::string path) {
    auto token = util::new_uuid_v4();
    std::unique_lock lock(mutex_);
    // Clearing and adding happen under one lock, so no lookup finds the map empty in between.
    paths_.clear();
    paths_.emplace(token, std::move(path));
    return token;
}

void DirectFileTokens::release(const std::string& token) {
    std::unique_lock lock(mutex_);
    paths_.erase(token);
}

std::optional<std::string> DirectFileTokens::path_of(const std::string& token) const {
    std::shared_lock lock(mutex_);
    auto it = paths_.find(token);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

}  // namespace mirrowdale::direct_file
