#pragma once
// The application's configuration record: identity, the description of the main window, the
// content-security policy, the embedded web interface and the permission table. It is built once
// by generate_context before the shell exists and never changes afterwards, so the shell's
// threads read it without locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/embedded_assets.hpp"
#include "config/permissions.hpp"

namespace mirrowdale::config {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
};

// "2.0.4", "1.2.3-rc.1+abc" → numbers and parts; nothing for any other text.
std::optional<SemVer> parse_semver(const std::string& text);

// How the shell creates a window at start-up.
struct WindowSpec {
    std::string label;
    std::string url;  // page of the embedded assets
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool transparent = true;
    bool visible = true;
    bool focused = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool shadow = true;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string description;
    std::string crate_name;  // lower-case package name
};

struct DevSettings {
    std::string dev_url;
    std::string frontend_dist;
};

struct AppContext {
    std::string identifier;
    std::string product_name;
    std::optional<std::string> version;
    std::vector<WindowSpec> windows;
    std::string content_security_policy;
    DevSettings dev;
    std::vector<std::string> icon_files;
    std::string licence;
    std::string licence_file;
    PackageInfo package;
    const std::vector<std::uint8_t>* default_window_icon = nullptr;  // 32 x 32 RGBA
    const EmbeddedAssets* assets = nullptr;
    const GrantTable* permissions = nullptr;

    const WindowSpec* window(const std::string& label) const;
};

// The scheme under which the shell serves the embedded interface, and its one host.
inline constexpr const char* kAppScheme = "mirrowdale";
inline constexpr const char* kAppOrigin = "mirrowdale://localhost";
// The asset protocol for local files of granted folders, and its HTTPS form on webviews
// without custom schemes.
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetHttpsOrigin = "https://asset.localhost";

// The content-security policy of served pages, before any script hash is added.
std::string content_security_policy();
// The policy with `hashes` appended to script-src, as answered for one page.
std::string content_security_policy_with(const std::vector<std::string>& hashes);

// Builds the record. Throws only when a constant fails to parse, which is a build fault.
AppContext generate_context();

// The default window icon, 32 x 32 pixels, RGBA row by row from the top left, not premultiplied.
const std::vector<std::uint8_t>& default_window_icon();

}  // namespace mirrowdale::config
