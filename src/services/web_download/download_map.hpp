#pragma once
// The record of each web video fetched with yt-dlp for playback, and the map of them by download
// id that the state holds.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace mirrowdale::services::web_download {

enum class WebDownloadStatus { Downloading, Ready, Failed };

struct WebDownload {
    std::string url;
    std::string quality;
    std::optional<std::string> filename;
    std::optional<std::string> error;
    double progress = 0.0;
    WebDownloadStatus status = WebDownloadStatus::Downloading;
    // Who asked for it (the per-client cap counts running downloads by it); never answered.
    std::string client;
};

// Download id → record.  Records are kept in memory until the process ends.
class WebDownloadMap {
public:
    void insert(const std::string& id, WebDownload download);
    std::optional<WebDownload> get(const std::string& id) const;
    // Applies `change` to the record under the exclusive lock; false when the id is unknown.
    bool update(const std::string& id, const std::function<void(WebDownload&)>& change);
    // Inserts `download` unless `client` already has `limit` downloads running; answers whether
    // it was inserted.  One lock, so concurrent requests cannot pass the cap together.
    bool insert_within_cap(const std::string& id, WebDownload download, std::size_t limit);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, WebDownload, std::less<>> records_;
};

}  // namespace mirrowdale::services::web_download
