/*
 * Answers mpv-style JSON commands on a Unix socket and turns filter commands into runtime files
 * and playback state. run_svp_manager_bridge claims the socket path, accepts connections and
 * starts one handle_control_connection coroutine for each admitted one; request lines go through
 * handle_control_line to dispatch_mpv_command, which reads properties, stores the pause state or
 * switches the filter. Playback reports arrive separately through update_svp_manager_playback and
 * fill the same record, guarded by playback.lock. Switching the filter also holds the transition
 * lock, taken first, and events are emitted once playback.lock is released.
 */
#include "shell_logic/svp_bridge.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "shell_logic/svp_snapshots.hpp"
#include "util/errno_text.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

namespace {

namespace asio = boost::asio;
using util::json;
using local = asio::local::stream_protocol;

constexpr std::string_view kLogTarget = "mirrowdale_lib::svp_manager_bridge";
constexpr std::string_view kFilterPrefix = "@svp:vapoursynth=";
// A request line longer than this ends the connection: no command of the Manager comes near it.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::string_view kTransitionPoisoned = "transition state poisoned";

std::string text_arg(const json& command, std::size_t index) {
    return index < command.size() && command[index].is_string() ? command[index].get<std::string>() : std::string();
}

json float_value(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json video_params(const SvpBridgeState& s) {
    // A height of 0, as after a report without one, would divide by zero, so the aspect is then
    // 1.0; 1920 by 1080 gives about 1.778.
    const double aspect = s.height == 0 ? 1.0 : static_cast<double>(s.width) / static_cast<double>(s.height);
    return json{{"pixelformat", "yuv420p"},
                {"w", s.width},
                {"dw", s.width},
                {"crop-w", s.width},
                {"h", s.height},
                {"dh", s.height},
                {"crop-h", s.height},
                {"crop-x", 0},
                {"crop-y", 0},
                {"average-bpp", 12},
                {"aspect", float_value(aspect)},
                {"sar", float_value(aspect)},
                {"par", 1.0},
                {"colormatrix", "bt.709"},
                {"primaries", "bt.709"},
                {"colorlevels", "limited"},
                {"gamma", "bt.1886"},
                {"sig-peak", 0.0},
                {"light", "display"},
                {"chroma-location", "mpeg2/4/h264"},
                {"stereo-in", "mono"},
                {"rotate", 0},
                {"alpha", "none"}};
}

std::string working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

std::expected<json, std::string> get_mpv_property(std::string_view name, SvpBridge& bridge) {
    const std::string unavailable = "property unavailable";
    if (name == "display-names") {
        // Asked before playback.lock is taken, so the shell's callback runs outside it; with no
        // callback the list holds one empty name.
        auto monitor = bridge.shell.display_name ? bridge.shell.display_name() : std::string();
        return json::array({monitor});
    }
    SvpLockGuard lock(bridge.playback.lock);
    const auto& s = bridge.state;
    const bool loaded = s.playback_active && s.media_path.has_value();
    if (name == "vf") {
        // With the filter off the chain reads as empty; with it on, it names the script the
        // Manager passed in, not the private snapshot.
        if (!s.filter_enabled) return json::array();
        json file = s.manager_script_path ? json(*s.manager_script_path) : json(nullptr);
        return json::array({json{{"label", "svp"},
                                 {"name", "vapoursynth"},
                                 {"params", {{"buffered-frames", "4"}, {"concurrent-frames", "25"}, {"file", file}}}}});
    }
    if (name == "pause") return json(s.paused);
    if (name == "user-data")
        return json{{"osc", {{"margins", {{"b", 0}, {"l", 0}, {"r", 0}, {"t", 0}}}, {"visibility", "auto"}}}};
    if (name == "mpv-version") return json("mpv v0.41.0");
    if (name == "input-ipc-server") return json("/tmp/mpvsocket");
    if (name == "working-directory") return json(working_directory());
    // The properties above answer with no media loaded; those below need a playing file. loaded
    // also implies that media_path holds a value, which the dereference for "path" relies on.
    if (!loaded) return std::unexpected(unavailable);
    if (name == "path") return json(*s.media_path);
    if (name == "duration") return float_value(s.duration);
    if (name == "video-codec") return json("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
    if (name == "video-format") return json("h264");
    if (name == "video-params") return video_params(s);
    if (name == "container-fps") return float_value(s.fps);
    if (name == "video-frame-info")
        return json{{"interlaced", false}, {"picture-type", "B"}, {"repeat", false}, {"tff", false}};
    if (name == "estimated-vf-fps")
        return float_value(s.filter_enabled && s.estimated_vf_fps > 0 ? s.estimated_vf_fps : s.fps);
    return std::unexpected(unavailable);
}

// Stores pause and passes it on as an event; a property other than pause is accepted with null
// data and changes nothing.
json set_property(const json& command, SvpBridge& bridge) {
    if (text_arg(command, 1) != "pause") return nullptr;
    const bool paused = command.size() > 2 && command[2].is_boolean() && command[2].get<bool>();
    std::optional<std::string> key;
    {
        SvpLockGuard lock(bridge.playback.lock);
        bridge.state.paused = paused;
        // The key is copied under the lock so that the event names the media the change was made
        // for, and the lock is dropped before emit runs.
        key = bridge.state.media_key;
    }
    if (bridge.shell.emit)
        bridge.shell.emit(
            "svp-manager-set-paused",
            util::ordered_json{{"paused", paused}, {"mediaKey", key ? util::ordered_json(*key) : nullptr}});
    return nullptr;
}

// The Manager's script path of an "@svp:vapoursynth=<path>:<buffered>:<concurrent>" filter.
std::string filter_script_path(std::string_view text) {
    while (text.starts_with(kFilterPrefix)) text.remove_prefix(kFilterPrefix.size());
    // Works from the right because the path itself may hold colons: "/a:b.vpy:4:25" finds the
    // colon before 25, then the one before 4, and yields "/a:b.vpy". With a single colon the text
    // is cut there.
    auto last = text.rfind(':');
    if (last == std::string_view::npos) return std::string(text);
    auto before = last == 0 ? std::string_view::npos : text.rfind(':', last - 1);
    return std::string(text.substr(0, before == std::string_view::npos ? last : before));
}

// Handles "add" for a filter with the @svp prefix and "remove" or "del" of that label; other
// operations and filters succeed with null data and change nothing. The cause of a failed switch
// is not passed on: the caller gets plain "error".
std::expected<json, std::string> vf(const json& command, SvpBridge& bridge) {
    const auto op = text_arg(command, 1);
    const auto text = text_arg(command, 2);
    if (op == "add" && text.size() >= kFilterPrefix.size() && text.starts_with(kFilterPrefix)) {
        std::error_code ec;
        const std::filesystem::path script = filter_script_path(text);
        if (!std::filesystem::is_regular_file(script, ec)) return std::unexpected("invalid parameter");
        if (!enable_interpolation_filter(script, bridge)) return std::unexpected("error");
        return nullptr;
    }
    if ((op == "remove" || op == "del") && text == "@svp") {
        if (!disable_interpolation_filter(bridge)) return std::unexpected("error");
    }
    return nullptr;
}

// The Manager's target rate over its source rate, from the script's "rate:{num:N,den:D}".
double estimated_rate(const std::string& snapshot_path, double fps) {
    std::ifstream in(snapshot_path, std::ios::binary);
    if (!in || fps <= 0) return fps;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::regex rate(R"(rate:\{num:(\d+),den:(\d+)\})");
    std::smatch m;
    if (!std::regex_search(text, m, rate)) return fps;
    double num = 0, den = 0;
    try {
        num = std::stod(m[1].str());
        den = std::stod(m[2].str());
    } catch (...) {
        return fps;
    }
    // At 24 fps, num 5 and den 2 give 24 * 5 / 2 = 60. A zero denominator falls back to the source
    // rate, as the earlier exits do.
    return den > 0 ? fps * num / den : fps;
}

void remove_runtime_files(const SvpRuntime& runtime, uid_t euid) {
    remove_own_runtime_file(runtime.filter_file, euid);
    remove_own_runtime_file(runtime.script_file, euid);
}

void emit_filter_changed(const SvpEmit& emit, bool enabled, std::optional<std::string> script,
                         std::optional<std::uint64_t> revision, std::optional<std::string> key) {
    if (!emit) return;
    nlohmann::ordered_json payload{{"enabled", enabled},
                                   {"scriptPath", script ? nlohmann::ordered_json(*script) : nullptr},
                                   {"graphRevision", revision ? nlohmann::ordered_json(*revision) : nullptr},
                                   {"mediaKey", key ? nlohmann::ordered_json(*key) : nullptr}};
    emit("svp-manager-filter-changed", payload);
}

template <class T>
Read<std::optional<T>> read_optional(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    TRY(value, JsonReader<T>::read(v));
    return std::optional<T>(std::move(value));
}

}  // namespace

// Works in a fixed order: snapshot the script, write both runtime files, commit a new graph, then
// update the state and announce it. A failure thus leaves the playback state untouched, and once a
// file write or the commit fails both runtime files are removed.
std::expected<void, std::string> enable_interpolation_filter(const std::filesystem::path& script, SvpBridge& bridge) {
    // Held to the end, event included, so that enabling and disabling run one after the other and
    // their events go out in the same order.
    SvpLockGuard transition(*bridge.runtime.transition_lock);
    if (transition.poisoned()) return std::unexpected(std::string(kTransitionPoisoned));
    TRY(prepared, prepare_graph_snapshot(*bridge.runtime.snapshots, script, bridge.euid));
    // When the snapshot is not new and the filter is already on, there is nothing to do and no
    // second event is sent. With the filter off, the files are still written but the commit is
    // skipped.
    if (!prepared.is_new) {
        SvpLockGuard lock(bridge.playback.lock);
        if (bridge.state.filter_enabled) return {};
    }
    std::optional<std::string> key;
    {
        SvpLockGuard lock(bridge.playback.lock);
        auto written = write_runtime_file(bridge.runtime.script_file, prepared.graph.snapshot_path, bridge.euid);
        if (written) written = write_runtime_file(bridge.runtime.filter_file, "mirrowdalevs", bridge.euid);
        if (!written) {
            remove_runtime_files(bridge.runtime, bridge.euid);
            return std::unexpected(written.error());
        }
        // Committed only after both files are written, so a failed write leaves the new graph
        // uncommitted.
        if (prepared.is_new) {
            if (auto committed = commit_graph_snapshot(*bridge.runtime.snapshots, prepared); !committed) {
                remove_runtime_files(bridge.runtime, bridge.euid);
                return std::unexpected(committed.error());
            }
        }
        bridge.state.filter_enabled = true;
        bridge.state.manager_script_path = script.string();
        bridge.state.estimated_vf_fps = estimated_rate(prepared.graph.snapshot_path, bridge.state.fps);
        key = bridge.state.media_key;
    }
    util::log::info(kLogTarget, "[SVPManager] enabling Manager graph revision {} from {}", prepared.graph.revision,
                    script.string());
    emit_filter_changed(bridge.shell.emit, true, script.string(), prepared.graph.revision, key);
    return {};
}

// Checks, removes and then updates the state in separate steps, taking playback.lock twice so that
// it is not held while files are removed and the graph is cleared. The transition lock spans both,
// so no enable can slip in between.
std::expected<void, std::string> disable_interpolation_filter(const SvpRuntime& runtime, const SvpEmit& emit,
                                                              uid_t euid) {
    SvpLockGuard transition(*runtime.transition_lock);
    if (transition.poisoned()) return std::unexpected(std::string(kTransitionPoisoned));
    auto& playback = *runtime.playback;
    {
        SvpLockGuard lock(playback.lock);
        // A poisoned playback record ends here with success, just as an already disabled filter
        // does, and no event is sent.
        if (lock.poisoned() || !playback.state.filter_enabled) return {};
    }
    remove_runtime_files(runtime, euid);
    if (runtime.snapshots) clear_active_graph(*runtime.snapshots);
    std::optional<std::string> key;
    {
        SvpLockGuard lock(playback.lock);
        if (!lock.poisoned()) {
            playback.state.filter_enabled = false;
            playback.state.manager_script_path.reset();
            playback.state.estimated_vf_fps = playback.state.fps;
            key = playback.state.media_key;
        }
    }
    util::log::info(kLogTarget, "[SVPManager] disabling interpolation filter");
    emit_filter_changed(emit, false, std::nullopt, std::nullopt, key);
    return {};
}

std::expected<void, std::string> disable_interpolation_filter(SvpBridge& bridge) {
    return disable_interpolation_filter(bridge.runtime, bridge.shell.emit, bridge.euid);
}

// Validates the outer shape first, then reads enabled, which is required, then the seven optional
// members. Array values are matched by position, so [true, "/a.mp4"] sets enabled and path and
// leaves the rest empty.
Read<SvpPlaybackUpdate> read_svp_playback_update(const nlohmann::json& value) {
    SvpPlaybackUpdate update;
    // The order is part of the format: it gives the array positions, and the indices passed to
    // member and take refer to it.
    const char* const keys[] = {"enabled", "path", "width", "height", "fps", "duration", "paused", "mediaKey"};
    constexpr std::size_t kMembers = std::size(keys);
    // Member i of the record, from an object by its key or from an array by its place.
    auto member = [&](std::size_t i) -> const nlohmann::json* {
        if (value.is_array()) return i < value.size() ? &value[i] : nullptr;
        auto it = value.find(keys[i]);
        return it == value.end() ? nullptr : &*it;
    };
    if (value.is_array()) {
        if (value.empty())
            return std::unexpected(
                fmt::format("invalid length 0, expected struct SvpPlaybackUpdate with {} elements", kMembers));
        if (value.size() > kMembers)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    } else if (!value.is_object()) {
        return std::unexpected(invalid_type(value, "struct SvpPlaybackUpdate"));
    }
    const auto* enabled = member(0);
    if (enabled == nullptr) return std::unexpected(std::string("missing field `enabled`"));
    TRY(flag, read_bool(*enabled));
    update.enabled = flag;
    std::string error;
    // T is deduced from the destination. Once one member has failed the later calls do nothing, so
    // the first error in key order is the one returned.
    auto take = [&]<class T>(std::size_t i, std::optional<T>& into) {
        const auto* v = member(i);
        if (!error.empty() || v == nullptr) return;
        auto read = read_optional<T>(*v);
        if (read)
            into = std::move(*read);
        else
            error = read.error();
    };
    take(1, update.path);
    take(2, update.width);
    take(3, update.height);
    take(4, update.fps);
    take(5, update.duration);
    take(6, update.paused);
    take(7, update.media_key);
    if (!error.empty()) return std::unexpected(error);
    return update;
}

std::expected<void, std::string> update_svp_manager_playback(const SvpRuntime& runtime, const SvpPlaybackUpdate& update,
                                                             const SvpEmit& emit, uid_t euid) {
    // Must come before the lock below, because disable_interpolation_filter takes the transition
    // lock and then playback.lock itself.
    if (!update.enabled)
        if (auto off = disable_interpolation_filter(runtime, emit, euid); !off) return off;
    auto& playback = *runtime.playback;
    SvpLockGuard lock(playback.lock);
    if (lock.poisoned()) return std::unexpected(std::string("SVP state unavailable"));
    auto& s = playback.state;
    // A report replaces the media fields outright: an absent size, rate or duration becomes 0 and
    // an absent paused becomes true; earlier values are not kept.
    s.playback_active = update.enabled;
    s.media_path = update.enabled ? update.path : std::nullopt;
    s.media_key = update.enabled ? update.media_key : std::nullopt;
    s.width = update.width.value_or(0);
    s.height = update.height.value_or(0);
    s.fps = update.fps.value_or(0.0);
    s.duration = update.duration.value_or(0.0);
    s.paused = update.paused.value_or(true);
    if (!update.enabled) s.estimated_vf_fps = s.fps;
    return {};
}

// A command that is not an array gets an empty name and, like an unknown name, ends as success
// with null data, so unsupported requests do not show up as errors.
std::expected<json, std::string> dispatch_mpv_command(const json& command, SvpBridge& bridge) {
    const auto name = command.is_array() ? text_arg(command, 0) : std::string();
    if (name == "client_name") return json{{"name", "mpv"}, {"version", "0.41.0"}};
    if (name == "get_property") return get_mpv_property(text_arg(command, 1), bridge);
    if (name == "set_property") return set_property(command, bridge);
    if (name == "vf") return vf(command, bridge);
    return nullptr;
}

// Admission is counted per connection: the first process to connect takes the slot, further
// connections of the same process raise the count, and another process is refused until the slot
// is cleared. Each true result needs one release_controller call.
bool admit_controller(SvpBridge& bridge, pid_t pid) {
    std::lock_guard lock(bridge.controller_mutex);
    if (!bridge.controller) {
        bridge.controller = std::pair<pid_t, std::uint64_t>{pid, 1};
        return true;
    }
    if (bridge.controller->first != pid) return false;
    ++bridge.controller->second;
    return true;
}

// Gives back one admission. With two connections open the count goes from 2 to 1, and the next
// call clears the slot so that another process can be admitted. A pid that does not hold the slot
// changes nothing.
void release_controller(SvpBridge& bridge, pid_t pid) {
    std::lock_guard lock(bridge.controller_mutex);
    if (!bridge.controller || bridge.controller->first != pid) return;
    if (bridge.controller->second < 2)
        bridge.controller.reset();
    else
        --bridge.controller->second;
}

std::optional<std::string> handle_control_line(std::string_view line, SvpBridge& bridge) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = util::parse_json(line);
    if (!parsed) return std::nullopt;
    // Defaults for JSON that is not an object or lacks a member: such a line is still answered,
    // with a null request_id or the success of an empty command.
    json request_id = nullptr;
    json command = json::array();
    if (parsed->is_object()) {
        if (auto id = parsed->find("request_id"); id != parsed->end()) request_id = *id;
        if (auto c = parsed->find("command"); c != parsed->end() && c->is_array()) command = *c;
    }
    util::log::debug(kLogTarget, "[SVPManager] command {}", command.dump());
    auto outcome = dispatch_mpv_command(command, bridge);
    json reply = outcome ? json{{"data", std::move(*outcome)}, {"error", "success"}, {"request_id", request_id}}
                         : json{{"error", outcome.error()}, {"request_id", request_id}};
    return reply.dump() + "\n";
}

namespace {

// Takes the sequence length from the lead byte's high bits and requires each following byte to
// have the form 10xxxxxx. For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 >> 6 is 2,
// so the pair passes.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Serves one connection, one line at a time, until end of stream, an error or an exception. These
// ways out meet at release_controller below, which gives back the admission taken before the
// coroutine was started. The shared pointer keeps the bridge alive meanwhile.
asio::awaitable<void> handle_control_connection(local::socket socket, pid_t pid, std::shared_ptr<SvpBridge> bridge) {
    asio::streambuf buffer(kMaxLine);
    std::string ended;
    try {
        for (;;) {
            boost::system::error_code ec;
            auto n =
                co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::eof) ended = ec.message();
                break;
            }
            // n counts the newline, so n - 1 leaves it out. The buffer may already hold the start
            // of the next request, so just n bytes are consumed.
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
            buffer.consume(n);
            if (!valid_utf8(line)) {
                ended = "stream did not contain valid UTF-8";
                break;
            }
            if (auto reply = handle_control_line(line, *bridge))
                co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        ended = e.what();
    }
    release_controller(*bridge, pid);
    if (!ended.empty()) util::log::debug(kLogTarget, "[SVPManager] control connection closed: {}", ended);
}

using util::errno_text;

// Every descriptor of the bridge is close-on-exec from its first moment: the processes the
// window starts (the web view's own among them) must not keep the control socket or a
// controller's connection open.
std::expected<local::socket, std::string> cloexec_socket(const asio::any_io_executor& executor) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text());
    local::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(local(), fd, ec);
    // The socket owns the descriptor only after a successful assign, so a failure has to close it
    // by hand.
    if (ec) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return socket;
}

// Waits for the next connection and takes it close-on-exec (accept4, which the runtime's own
// accept does not use). Spurious wake-ups and connections that went away before they were taken
// are waited past; any other error is the caller's.
asio::awaitable<std::expected<local::socket, std::string>> accept_cloexec(local::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        co_await acceptor.async_wait(local::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(ec.message());
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            co_return std::unexpected(errno_text());
        }
        local::socket socket(acceptor.get_executor());
        socket.assign(local(), fd, ec);
        if (ec) {
            ::close(fd);
            co_return std::unexpected(ec.message());
        }
        co_return socket;
    }
}

// Binds a listening socket at `path` with mode 0600 from its first moment: it is bound inside a
// fresh private folder beside the path and renamed into place.
std::expected<local::acceptor, std::string> bind_control_socket(const asio::any_io_executor& executor,
                                                                const std::filesystem::path& path) {
    auto folder_template = path.parent_path() / ".mirrowdale-mpv-bind-XXXXXX";
    std::string folder = folder_template.string();
    // mkdtemp replaces the X characters in place, hence the writable string, and creates the
    // folder with mode 0700. Placing it beside the path keeps the later rename on one file system,
    // which rename needs.
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(errno_text());
    const auto staged = std::filesystem::path(folder) / "socket";
    // Run on the failure paths after mkdtemp. Before bind there is no socket file yet and the
    // unlink fails without harm; after it, the unlink must precede rmdir, which removes only empty
    // folders.
    auto cleanup = [&] {
        ::unlink(staged.c_str());
        ::rmdir(folder.c_str());
    };
    try {
        // Non-blocking too, so that a connection gone between the wake-up and accept4 leaves
        // the accept loop waiting rather than stuck.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            auto error = errno_text();
            cleanup();
            return std::unexpected(error);
        }
        local::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.assign(local(), fd, ec);
        if (ec) {
            ::close(fd);
            cleanup();
            return std::unexpected(ec.message());
        }
        acceptor.bind(local::endpoint(staged.string()));
        if (::chmod(staged.c_str(), 0600) != 0) {
            auto error = errno_text();
            cleanup();
            return std::unexpected(error);
        }
        // Listening starts before the rename, so a client can connect as soon as the path appears.
        acceptor.listen(SOMAXCONN);
        if (::rename(staged.c_str(), path.c_str()) != 0) {
            auto error = errno_text();
            cleanup();
            return std::unexpected(error);
        }
        ::rmdir(folder.c_str());
        return acceptor;
    } catch (const std::exception& e) {
        cleanup();
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// Claims the path in steps: probe for a live listener, remove a stale socket, bind a new one, then
// accept in a loop. A failure to claim the path or to accept is logged and ends the coroutine,
// with no retry.
asio::awaitable<void> run_svp_manager_bridge(std::shared_ptr<SvpBridge> bridge) {
    auto executor = co_await asio::this_coro::executor;
    const std::filesystem::path path = bridge->runtime.mpv_control_path;
    auto unavailable = [](std::string_view error) {
        util::log::warn(kLogTarget, "[SVPManager] bridge unavailable: {}", error);
    };
    {
        auto probe = cloexec_socket(executor);
        if (!probe) {
            unavailable(probe.error());
            co_return;
        }
        boost::system::error_code ec;
        // A connection that succeeds means somebody is still listening there, so the path is left
        // alone. An error is the ordinary case here, as when the path is missing or nobody
        // answers.
        probe->connect(local::endpoint(path.string()), ec);
        if (!ec) {
            util::log::warn(kLogTarget, "[SVPManager] {} is already owned by another process", path.string());
            co_return;
        }
    }
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the socket test instead of being
    // followed to its target.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != bridge->euid) {
            unavailable("refusing to remove an unowned control-socket path");
            co_return;
        }
        if (::unlink(path.c_str()) != 0) {
            unavailable(errno_text());
            co_return;
        }
    } else if (errno != ENOENT) {
        unavailable(errno_text());
        co_return;
    }
    auto acceptor = bind_control_socket(executor, path);
    if (!acceptor) {
        unavailable(acceptor.error());
        co_return;
    }
    util::log::info(kLogTarget, "[SVPManager] MPV-compatible control backend listening on {}", path.string());
    for (;;) {
        auto accepted = co_await accept_cloexec(*acceptor);
        if (!accepted) {
            unavailable(accepted.error());
            co_return;
        }
        local::socket socket = std::move(*accepted);
        struct ucred peer {};
        socklen_t length = sizeof(peer);
        // The kernel records the peer's credentials, so they do not depend on anything the client
        // sends.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid < 0) {
            util::log::warn(kLogTarget, "[SVPManager] rejecting control connection without peer PID");
            continue;
        }
        // continue destroys the local socket, which closes the refused connection; the same holds
        // for the refusals around it.
        if (peer.uid != bridge->euid) continue;
        if (!admit_controller(*bridge, peer.pid)) {
            util::log::warn(kLogTarget, "[SVPManager] rejecting competing controller process {}", peer.pid);
            continue;
        }
        // Detached, so the accept loop goes on at once and one controller can hold several
        // connections. The handler now owns the socket and the duty to release the admission.
        asio::co_spawn(executor, handle_control_connection(std::move(socket), peer.pid, bridge), asio::detached);
    }
}

}  // namespace mirrowdale::shell_logic
