#pragma once
// The files and the control socket that the frame interpolation bridge shares with processes
// outside ours: the WebKit GStreamer hook library in the webview's media processes reads the
// filter file, the interpolation script reads the script file, and the SVP Manager connects to
// the control socket. Their names are fixed per user under /tmp, since those programs find them
// by name; the snapshot root is per process and follows TMPDIR. Start-up publishes the paths as
// environment variables, so every process started later inherits them.
//
// /tmp is shared by every user, so a fixed name there may already be taken by someone else's
// file or by a link planted to make us write elsewhere. Our own writes therefore go through
// write_runtime_file, which never follows a link and replaces only a regular file of our own.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell_logic/environment.hpp"

namespace mirrowdale::shell_logic {

// The bridge's per-process snapshots. The root folder is not created at start.
struct SvpSnapshotStore {
    explicit SvpSnapshotStore(std::filesystem::path r) : root(std::move(r)) {}
    const std::filesystem::path root;
    std::mutex mutex;
    // Guarded by `mutex`: the latest snapshot and its revision (0 at start).
    std::optional<nlohmann::json> current;
    std::uint64_t revision = 0;
};

// A mutex that remembers a holder which left by an exception: what it guards may be half
// written, so every later holder is told rather than trusting it.
struct SvpLock {
    std::mutex mutex;
    bool poisoned = false;  // guarded by `mutex`
};

class SvpLockGuard {
public:
    explicit SvpLockGuard(SvpLock& lock) : lock_(lock), guard_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~SvpLockGuard() {
        if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
    }
    SvpLockGuard(const SvpLockGuard&) = delete;
    SvpLockGuard& operator=(const SvpLockGuard&) = delete;
    bool poisoned() const { return lock_.poisoned; }

private:
    SvpLock& lock_;
    std::lock_guard<std::mutex> guard_;
    int exceptions_;
};

// What the web interface last reported of the video it plays, and the filter's own state.
struct SvpBridgeState {
    std::optional<std::string> media_path;
    std::optional<std::string> media_key;
    std::optional<std::string> manager_script_path;
    double fps = 0;
    double duration = 0;
    double estimated_vf_fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool playback_active = false;
    bool paused = true;
    bool filter_enabled = false;
};

struct SvpPlayback {
    SvpLock lock;
    SvpBridgeState state;  // guarded by `lock`
};

// Copies share the locks, the playback record and the store; the paths never change.
struct SvpRuntime {
    std::shared_ptr<SvpPlayback> playback = std::make_shared<SvpPlayback>();
    // Held while a playback transition is applied.
    std::shared_ptr<SvpLock> transition_lock = std::make_shared<SvpLock>();
    std::shared_ptr<SvpSnapshotStore> snapshots;
    std::string filter_file;
    std::string script_file;
    std::string mpv_control_path;
};

// "<TMPDIR or /tmp>/mirrowdale-svp-snapshots-<pid>-<uuid>"; an empty TMPDIR gives the bare name.
std::filesystem::path svp_snapshot_root(const Environment& env, pid_t pid, const std::string& uuid);

// The three paths under /tmp for effective user `euid`, whatever TMPDIR says.
SvpRuntime build_svp_runtime_paths(std::shared_ptr<SvpSnapshotStore> snapshots, uid_t euid);

// Publishes MIRROWDALE_SVP_SNAPSHOT_ROOT, WEBKIT_GST_VIDEO_FILTER_FILE, MIRROWDALE_VS_SCRIPT_FILE,
// MIRROWDALE_MPV_CONTROL_UPSTREAM (only when MIRROWDALE_ENABLE_NATIVE_SVP is exactly "1", else
// removed) and puts "<home>/.local/lib/mirrowdale" in front of GST_PLUGIN_PATH; then removes the
// filter and script files an earlier run left, when they are ours. Fails only when a variable
// cannot be written.
std::expected<void, std::string> export_svp_environment(const SvpRuntime& runtime, Environment& env,
                                                        const std::optional<std::filesystem::path>& account_home,
                                                        uid_t euid);

// Removes `path` when the entry there (a link is not followed) belongs to `euid`; anything else
// is left alone. A missing entry is fine.
void remove_own_runtime_file(const std::filesystem::path& path, uid_t euid);

// Writes `content` to `path` as a private file (mode 0600): into a new temporary file beside it,
// which then replaces `path` by a rename. Refused when `path` is taken by anything but a regular
// file of `euid`, so a link planted there is neither followed nor replaced.
std::expected<void, std::string> write_runtime_file(const std::filesystem::path& path, std::string_view content,
                                                    uid_t euid);

}  // namespace mirrowdale::shell_logic
