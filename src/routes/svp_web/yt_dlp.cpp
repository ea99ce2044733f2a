/*
 * Checks that yt-dlp can run, prepares the arguments and environment for its fetches, and
 * interprets its metadata and error text. The program name and the time of the last good version
 * check are process-wide and guarded by one mutex, which is released while yt-dlp itself runs. The
 * address check and the proxy settings belong before a fetch; the readers of metadata and error
 * text come after it and touch no shared state.
 */
#include "routes/svp_web/yt_dlp.hpp"

#include <mutex>
#include <vector>

#include "services/web_download/outside_proxy.hpp"
#include "util/outside_url.hpp"
#include "util/subprocess.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::svp_web {

namespace {

// A function-local static is built on first use, so the mutex exists even when it is needed during
// static initialisation. The lock is not recursive: yt_dlp_program() must not be called while it
// is held.
std::mutex& program_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& program_slot() {
    static std::string program = "yt-dlp";
    return program;
}

// When the last `--version` run succeeded (for the program then set); none yet.
std::optional<std::chrono::steady_clock::time_point>& available_since() {
    static std::optional<std::chrono::steady_clock::time_point> since;
    return since;
}

constexpr std::chrono::seconds kVersionTimeLimit{10};
constexpr std::chrono::seconds kAvailableFor{60};

bool is_true(const util::json& value, std::string_view key) {
    auto it = value.find(std::string(key));
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string yt_dlp_program() {
    std::lock_guard lock(program_mutex());
    return program_slot();
}

// The remembered success belongs to the old program, so it is dropped under the same lock that
// changes the name.
void set_yt_dlp_program(std::string program) {
    std::lock_guard lock(program_mutex());
    program_slot() = std::move(program);
    available_since().reset();
}

bool yt_dlp_available() {
    // Taken before the run, so the minute of validity counts from the start of the check, not from
    // its end.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(program_mutex());
        if (auto since = available_since(); since && now - *since < kAvailableFor) return true;
    }
    util::RunOptions options;
    options.spawn.argv = {yt_dlp_program(), "--version"};
    options.timeout = kVersionTimeLimit;
    auto ran = util::run(options);
    const bool available = ran && ran->success();
    std::lock_guard lock(program_mutex());
    // Another thread may have replaced the program while this run was going on without the lock.
    // Its success is remembered only if the name that was run is still the current one. A failure
    // is never stored, so the next call runs yt-dlp again.
    if (available && options.spawn.argv.front() == program_slot()) available_since() = now;
    return available;
}

util::ApiError refused_address() { return util::ApiError::bad_request(std::string(util::kRefusedUrlText)); }

std::expected<GuardedFetch, std::string> guarded_fetch() {
    TRY(proxy, services::web_download::shared_outside_proxy_url());
    GuardedFetch guarded;
    // The native downloader keeps every fetch inside yt-dlp, where the proxy applies; an outside
    // downloader (ffmpeg, curl) would take the addresses of a manifest on its own.
    guarded.options = {"--proxy", proxy, "--downloader", "native", "--socket-timeout", "15"};
    // Programs differ in which spelling of these variables they read, so both cases are set.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        guarded.env_set.emplace_back(name, proxy);
    guarded.env_remove = {"no_proxy", "NO_PROXY"};
    return guarded;
}

util::ApiResult<void> check_public_web_address(std::string_view url) {
    if (!util::check_outside_url(url)) return std::unexpected(refused_address());
    return {};
}

DrmVerdict drm_verdict(const util::json& metadata) {
    DrmVerdict verdict;
    // Anything but an object yields the default verdict: no DRM, not live, no title.
    if (!metadata.is_object()) return verdict;
    verdict.drm = metadata.contains("drm_style") || is_true(metadata, "drm") || is_true(metadata, "_has_drm");
    auto status = metadata.find("live_status");
    // An announced stream counts as live too: a live_status of "is_upcoming" sets the flag even
    // when is_live is false.
    verdict.live = is_true(metadata, "is_live") ||
                   (status != metadata.end() && status->is_string() &&
                    (status->get<std::string>() == "is_live" || status->get<std::string>() == "is_upcoming"));
    if (auto title = metadata.find("title"); title != metadata.end() && title->is_string())
        verdict.title = title->get<std::string>();
    return verdict;
}

namespace {

// "[extractor] id: message" or "[extractor] message" → the message; nothing for another form.  The
// id is the text up to the first ": ", so a message can never begin inside it.
std::optional<std::string_view> extractor_message(std::string_view line) {
    // Example: "ERROR: [site] a1: Gone" loses the prefix, leaving "site] a1: Gone"; the bracket is
    // found at 4, six characters go, and "a1: Gone" is cut after its colon to "Gone".
    constexpr std::string_view kError = "ERROR: [";
    if (!line.starts_with(kError)) return std::nullopt;
    line.remove_prefix(kError.size());
    const auto close = line.find("] ");
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    line.remove_prefix(close + 2);
    if (const auto colon = line.find(": "); colon != std::string_view::npos) line.remove_prefix(colon + 2);
    return line;
}

}  // namespace

bool reports_drm(std::string_view error_text) {
    while (!error_text.empty()) {
        // Without a newline, end is npos: substr then takes the whole rest, and the remaining text
        // becomes empty, which ends the loop.
        const auto end = error_text.find('\n');
        std::string_view line = error_text.substr(0, end);
        error_text = end == std::string_view::npos ? std::string_view() : error_text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // A line of another form gives an empty optional, which never equals the text. The
        // comparison is for equality, so a longer message that merely contains the words does not
        // match.
        if (extractor_message(line) == kDrmProtected) return true;
    }
    return false;
}

}  // namespace mirrowdale::routes::svp_web
