#pragma once
// Running yt-dlp and reading what it reports, shared by the web-address routes.  yt-dlp is found
// through PATH; tests put a stand-in script in its place with `set_yt_dlp_program`.
//
// yt-dlp follows redirects and fetches whatever addresses the pages it reads name.  Each run is
// therefore pointed at the checking proxy (services/web_download/outside_proxy) with every
// way around it closed (no proxy exceptions in the environment, the native downloader rather
// than an outside program), so it reaches public addresses only, whatever it is sent.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::svp_web {

// The program run as yt-dlp ("yt-dlp" unless replaced).
std::string yt_dlp_program();
void set_yt_dlp_program(std::string program);

// How long one metadata run may take before it is ended.
inline constexpr std::chrono::seconds kMetadataTimeLimit{45};

// Whether `yt-dlp --version` starts and exits with status 0.  Blocks.  A yes is remembered for
// a minute, so a check runs yt-dlp once, not twice.
bool yt_dlp_available();

// The address yt-dlp may be sent to: http or https, naming a host whose every address lies on
// the public internet (the desktop must not fetch its own machine or its local network for a
// client).  Blocks while the host name resolves.  Every refusal is the one bad request
// `util::kRefusedUrlText`.
util::ApiResult<void> check_public_web_address(std::string_view url);

// The one answer to an address that is refused or cannot be fetched.
util::ApiError refused_address();

// What makes a yt-dlp run fetch through the checking proxy and nowhere else: options to put
// before the end-of-options marker, and the environment.  An error when the proxy cannot start.
struct GuardedFetch {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
};
std::expected<GuardedFetch, std::string> guarded_fetch();

struct DrmVerdict {
    bool drm = false;
    bool live = false;
    std::optional<std::string> title;
};

// What the metadata of `--dump-json` says of DRM, live streaming and the title.
DrmVerdict drm_verdict(const util::json& metadata);

// yt-dlp's own words when it finds a video DRM-protected.
inline constexpr std::string_view kDrmProtected = "This video is DRM protected";

// Whether a failing run's standard error holds yt-dlp's own DRM verdict: a line that is exactly
// "ERROR: [extractor] id: This video is DRM protected" (or without the id).  Text elsewhere in
// the output does not count: yt-dlp echoes the address it was given in other errors, and a
// client would otherwise learn from the answer whether an address with "drm" in it answered.
bool reports_drm(std::string_view error_text);

}  // namespace mirrowdale::routes::svp_web
