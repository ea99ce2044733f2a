#pragma once
// The frame interpolation bridge: it poses as mpv on a Unix control socket so the SVP Manager can
// steer interpolation of the video the web interface plays.  It answers the Manager's questions
// from what the web interface reports, and turns the Manager's filter commands into private graph
// snapshots whose path the webview's media pipeline reads from the runtime files.
//
// Only one controller process at a time is admitted, and only one running as our own user (read
// from the socket's peer credentials).  The socket file is created in /tmp under a fixed name, so
// a stale entry there is removed only when it is a socket of ours; it is bound in a private
// folder first and then moved into place, so it is never reachable with a wider mode than 0600.
//
// Locks are taken in one order: the transition lock, the bridge state, the snapshot store.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shell_logic/svp_runtime.hpp"
#include "util/json.hpp"

namespace mirrowdale::shell_logic {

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

// What the bridge needs of the shell: webview events and the main window's monitor name.
struct SvpBridgeShell {
    std::function<void(std::string_view event, util::json payload)> emit;
    std::function<std::string()> display_name;
};

struct SvpBridge {
    SvpBridge(SvpRuntime r, SvpBridgeShell s, uid_t e) : runtime(std::move(r)), shell(std::move(s)), euid(e) {}
    SvpRuntime runtime;
    SvpBridgeShell shell;
    uid_t euid;
    std::mutex state_mutex;
    SvpBridgeState state;
    // The admitted controller process and its open connections.
    std::mutex controller_mutex;
    std::optional<std::pair<pid_t, std::uint64_t>> controller;
};

// One command of the Manager: the success data, or the failure message.
std::expected<util::json, std::string> dispatch_mpv_command(const util::json& command, SvpBridge& bridge);

// Snapshots the script, writes the runtime files and announces the filter.
std::expected<void, std::string> enable_interpolation_filter(const std::filesystem::path& script, SvpBridge& bridge);
// Removes the runtime files, forgets the active graph and announces the filter off.
std::expected<void, std::string> disable_interpolation_filter(SvpBridge& bridge);

// Controller admission by process id.
bool admit_controller(SvpBridge& bridge, pid_t pid);
void release_controller(SvpBridge& bridge, pid_t pid);

// One request line: the reply line (with its "\n"), or nothing for a line that is not JSON.
std::optional<std::string> handle_control_line(std::string_view line, SvpBridge& bridge);

// Listens on the runtime's control socket path until the process ends or the listener fails
// (logged as "[SVPManager] bridge unavailable: ...").
boost::asio::awaitable<void> run_svp_manager_bridge(std::shared_ptr<SvpBridge> bridge);

}  // namespace mirrowdale::shell_logic
