/*
 * Keeps download records behind one reader-writer lock. Lookups share the lock and answer a copy,
 * which does not follow later changes.
 */
#include "services/web_download/download_map.hpp"

#include <algorithm>
#include <mutex>

namespace mirrowdale::services::web_download {

void WebDownloadMap::insert(const std::string& id, WebDownload download) {
    std::unique_lock lock(mutex_);
    records_.insert_or_assign(id, std::move(download));
}

std::optional<WebDownload> WebDownloadMap::get(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

// `change` runs with the lock held, so it must not call back into this map.
bool WebDownloadMap::update(const std::string& id, const std::function<void(WebDownload&)>& change) {
    std::unique_lock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    change(it->second);
    return true;
}

bool WebDownloadMap::insert_within_cap(const std::string& id, WebDownload download, std::size_t limit) {
    std::unique_lock lock(mutex_);
    // Finished and failed records do not count: with a limit of 2, a client with two running is
    // refused a third until one leaves Downloading.
    auto running = std::count_if(records_.begin(), records_.end(), [&](const auto& entry) {
        return entry.second.client == download.client && entry.second.status == WebDownloadStatus::Downloading;
    });
    if (static_cast<std::size_t>(running) >= limit) return false;
    records_.insert_or_assign(id, std::move(download));
    return true;
}

}  // namespace mirrowdale::services::web_download
