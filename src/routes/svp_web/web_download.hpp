#pragma once
// Web videos fetched with yt-dlp for playback: the record of each download, the process-wide map
// of them, what a line of yt-dlp's output says, and the blocking download run itself.
//
// Each download gets a folder of its own under "web_downloads" in the data folder, so one
// download never takes another's file for its own, and it counts as ready only with a complete
// file in that folder (never a ".part" left behind, never an empty or linked file).  A run is
// ended when it passes the time limit or its folder grows past the size cap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace mirrowdale::routes::svp_web {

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

WebDownloadMap& web_download_map();

// {"download_id", "error", "filename", "progress", "status"}; a progress that is not finite is null.
util::json download_status_json(const std::string& id, const WebDownload& download);

// yt-dlp's format selector for a wanted height ("720p", "4k", ...); other texts take the best.
std::string format_selector(std::string_view quality);

// The file a line of yt-dlp's output names: the text between its first and last double quote,
// else what follows "Destination:".
std::optional<std::string> extract_output_filename(std::string_view line);

// What one output line changes of the record: progress, the destination, an existing file.
void apply_output_line(WebDownload& download, std::string_view line);

// Limits of one download run; tests shorten them.
struct DownloadLimits {
    std::chrono::milliseconds time = std::chrono::hours(2);
    std::uint64_t max_bytes = std::uint64_t{16} << 30;
    // Running downloads one client may have at once.
    std::size_t per_client = 3;
};
DownloadLimits download_limits();
void set_download_limits(DownloadLimits limits);

// Runs yt-dlp for the record `id` into `folder` and follows its output into the map.  Answers the
// complete file on success, with the record still downloading; on failure the record is failed
// with the reason and nothing is answered.  Blocks for as long as the download runs.
std::optional<std::filesystem::path> download_into(const std::string& id, const std::string& url,
                                                   const std::string& quality, const std::filesystem::path& folder);

}  // namespace mirrowdale::routes::svp_web
