#pragma once
// Running yt-dlp and reading what it reports, shared by the web-address routes.  yt-dlp is found
// through PATH; tests put a stand-in script in its place with `set_yt_dlp_program`.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::svp_web {

// The program run as yt-dlp ("yt-dlp" unless replaced).
std::string yt_dlp_program();
void set_yt_dlp_program(std::string program);

// How long one metadata run may take before it is ended.
inline constexpr std::chrono::seconds kMetadataTimeLimit{120};

// Whether `yt-dlp --version` starts and exits with status 0.  Blocks.
bool yt_dlp_available();

// The address yt-dlp may be sent to: http or https, naming a host whose every address lies on
// the public internet (the desktop must not fetch its own machine or its local network for a
// client).  Blocks while the host name resolves.
util::ApiResult<void> check_public_web_address(std::string_view url);

struct DrmVerdict {
    bool drm = false;
    bool live = false;
    std::optional<std::string> title;
};

// What the metadata of `--dump-json` says of DRM, live streaming and the title.
DrmVerdict drm_verdict(const util::json& metadata);

// Whether a failing run's standard error speaks of DRM.
bool mentions_drm(std::string_view error_text);

}  // namespace mirrowdale::routes::svp_web
