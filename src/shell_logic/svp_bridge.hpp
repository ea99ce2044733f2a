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

#include "shell_logic/json_args.hpp"
#include "shell_logic/svp_runtime.hpp"
#include "util/json.hpp"

namespace mirrowdale::shell_logic {

// Sends an event to the webviews; the payload's members keep their declared order.
using SvpEmit = std::function<void(std::string_view event, const util::ordered_json& payload)>;

// What the bridge needs of the shell: webview events and the main window's monitor name.
struct SvpBridgeShell {
    SvpEmit emit;
    std::function<std::string()> display_name;
};

struct SvpBridge {
    SvpBridge(SvpRuntime r, SvpBridgeShell s, uid_t e)
        : runtime(std::move(r)), shell(std::move(s)), euid(e), playback(*runtime.playback), state(playback.state) {}
    SvpRuntime runtime;
    SvpBridgeShell shell;
    uid_t euid;
    // The runtime's playback record, which the web interface's playback reports write too.
    SvpPlayback& playback;
    SvpBridgeState& state;  // guarded by `playback.lock`
    // The admitted controller process and its open connections.
    std::mutex controller_mutex;
    std::optional<std::pair<pid_t, std::uint64_t>> controller;
};

// One command of the Manager: the success data, or the failure message.
std::expected<util::json, std::string> dispatch_mpv_command(const util::json& command, SvpBridge& bridge);

// Snapshots the script, writes the runtime files and announces the filter.
std::expected<void, std::string> enable_interpolation_filter(const std::filesystem::path& script, SvpBridge& bridge);
// Removes the runtime files, forgets the active graph and announces the filter off; nothing
// happens while it is off already. Fails only on a broken transition lock.
std::expected<void, std::string> disable_interpolation_filter(const SvpRuntime& runtime, const SvpEmit& emit,
                                                              uid_t euid);
std::expected<void, std::string> disable_interpolation_filter(SvpBridge& bridge);

// The web interface's report of what it plays: a JSON object with camel-case keys, or the same
// eight values as an array in this order. Absent or null members are absent.
struct SvpPlaybackUpdate {
    bool enabled = false;
    std::optional<std::string> path;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> fps;
    std::optional<double> duration;
    std::optional<bool> paused;
    std::optional<std::string> media_key;
};
Read<SvpPlaybackUpdate> read_svp_playback_update(const nlohmann::json& value);

// Stores a playback report. A report with `enabled` false first turns the filter off (its
// failure is answered and nothing is stored) and clears the media; one with `enabled` true
// leaves an installed filter as it is. Fails with "SVP state unavailable" on a broken record.
std::expected<void, std::string> update_svp_manager_playback(const SvpRuntime& runtime, const SvpPlaybackUpdate& update,
                                                             const SvpEmit& emit, uid_t euid);

// Controller admission by process id.
bool admit_controller(SvpBridge& bridge, pid_t pid);
void release_controller(SvpBridge& bridge, pid_t pid);

// One request line: the reply line (with its "\n"), or nothing for a line that is not JSON.
std::optional<std::string> handle_control_line(std::string_view line, SvpBridge& bridge);

// Listens on the runtime's control socket path until the process ends or the listener fails
// (logged as "[SVPManager] bridge unavailable: ...").
boost::asio::awaitable<void> run_svp_manager_bridge(std::shared_ptr<SvpBridge> bridge);

}  // namespace mirrowdale::shell_logic
