#pragma once
// Web videos fetched with yt-dlp for playback: what a line of yt-dlp's output says, and the
// blocking download run itself (the records live in services/web_download).
//
// Each download gets a folder of its own under "web_downloads" in the data folder, so one
// download never takes another's file for its own, and it counts as ready only with a complete
// file in that folder (never a ".part" left behind, never an empty or linked file).  A run is
// ended when it passes the time limit or its folder grows past the size cap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/web_download/download_map.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::svp_web {

using services::web_download::WebDownload;
using services::web_download::WebDownloadMap;
using services::web_download::WebDownloadStatus;

// {"download_id", "error", "filename", "progress", "status"}; a progress that is not finite is null.
// `filename` is the file's full path for the host machine's own window (it plays the file by it),
// and only the file's own name for anyone else: where the data folder lies is no client's business.
util::json download_status_json(const std::string& id, const WebDownload& download, bool full_path = false);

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

// Runs yt-dlp for the record `id` of `map` into `folder` and follows its output into the map.  Answers the
// complete file on success, with the record still downloading; on failure the record is failed
// with the reason and nothing is answered.  Blocks for as long as the download runs.
std::optional<std::filesystem::path> download_into(WebDownloadMap& map, const std::string& id, const std::string& url,
                                                   const std::string& quality, const std::filesystem::path& folder);

}  // namespace mirrowdale::routes::svp_web
