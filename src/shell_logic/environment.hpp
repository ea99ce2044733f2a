#pragma once
// The process environment as start-up prepares it for the webview's media stack (GStreamer inside
// WebKitGTK) before any other thread exists. Reads and writes go through an Environment seam that
// tells an empty value from an unset one, so the rules run in tests on a map.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::shell_logic {

class Environment {
public:
    virtual ~Environment() = default;
    // The raw bytes of the variable, or nothing when it is unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual std::expected<void, std::string> set(std::string_view name, std::string_view value) = 0;
    virtual std::expected<void, std::string> unset(std::string_view name) = 0;
};

// The real environment of the process. Writing is only sound while no other thread exists.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
    std::expected<void, std::string> set(std::string_view name, std::string_view value) override;
    std::expected<void, std::string> unset(std::string_view name) override;
};

// An environment held in a map, for tests.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get(std::string_view name) const override;
    std::expected<void, std::string> set(std::string_view name, std::string_view value) override;
    std::expected<void, std::string> unset(std::string_view name) override;
    const std::map<std::string, std::string>& vars() const { return vars_; }

private:
    std::map<std::string, std::string> vars_;
};

// What start-up asks of the machine, behind seams.
struct MachineProbes {
    // True when an NVIDIA device is present (the driver's control node or its /proc entry).
    std::function<bool()> nvidia_present;
    // The user whose files the preload hook may be (root's are accepted too).
    uid_t user_id = 0;
};

MachineProbes real_machine_probes();

bool is_valid_utf8(std::string_view text);
// Joins search-path entries with ":"; nothing when an entry itself holds ":".
std::optional<std::string> join_search_path(const std::vector<std::string>& entries);
// Splits at every ":", empty segments kept (so "" is one empty entry).
std::vector<std::string> split_search_path(const std::string& text);

inline constexpr const char* kWebkitHookLibrary = "libmirrowdale-webkit-gst-hook.so";
// MIRROWDALE_GSTREAMER_SVP_DIR, else HOME/.local/lib/mirrowdale, else the bare file name.
std::filesystem::path webkit_hook_path(const Environment& env);
// The hook is preloaded into every process we start, so only an absolute path to a regular file
// (links followed) owned by the user or by root is taken.
bool hook_library_trusted(const std::filesystem::path& path, uid_t user_id);

// Applies the media-stack rules in order: decoder ranks, VA drivers, the VA driver name (only
// where an NVIDIA device exists), explicit sync off, GDK_BACKEND removed, the GL platform, and the
// optional WebKit GStreamer hook. Fails with "failed to set environment variable `{}` to `{}`: {}"
// or "failed to remove environment variable `{}`: {}".
std::expected<void, std::string> apply_media_environment(Environment& env, const MachineProbes& probes);

// Where the webview paints its pages. WebKit paints them with Skia on the GPU through GL, and
// where no GPU device exists (no DRM node, no NVIDIA control node, or software GL asked for) that
// GL is Mesa's software rasterizer: painting through it costs seconds of shader compilation
// before the first frame and paints slower than Skia on the CPU, pixel for pixel the same. There
// WEBKIT_SKIA_ENABLE_CPU_RENDERING is set to "1" before the web process starts, and
// WEBKIT_DISABLE_DMABUF_RENDERER to "1": without a GPU that renderer's buffers are plain memory
// all the same, and handing them to the window through the software GL held the first screen
// back by a fifth of a second or more. A value the user set stays (any, the empty one included;
// WEBKIT_FORCE_DMABUF_RENDERER keeps the renderer too).
// Fails as apply_media_environment does.
std::expected<void, std::string> apply_webview_paint_environment(Environment& env,
                                                                 const std::function<bool()>& gpu_present);
// A DRM device node (/dev/dri/renderD*, /dev/dri/card*) or NVIDIA's control node exists.
bool gpu_device_present();

// The HTTP server's port: MIRROWDALE_PORT when it is decimal digits (one leading "+" allowed, no
// blanks) naming a port from 1 to 65535, else 8790.
std::uint16_t server_port(const Environment& env);

// Add-ons moved off their catalogue ports, so that two copies of the program (each with its own
// data folder) can run their add-ons side by side: MIRROWDALE_ADDON_PORTS as "id=port" entries
// separated by commas. An entry without an id or with a port that is not 1 to 65535 in decimal
// digits is left out.
std::map<std::string, std::uint16_t, std::less<>> addon_ports(const Environment& env);

// The single-instance hand-over is left out only when MIRROWDALE_DISABLE_SINGLE_INSTANCE is "1".
bool single_instance_enabled(const Environment& env);

}  // namespace mirrowdale::shell_logic
