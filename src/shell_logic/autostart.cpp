/*
 * Turns start at login on and off by writing or removing one desktop entry. autostart_file gives
 * the three operations the same path, so they must be called with the same config folder and
 * application name to act on the same entry. The file itself is the only record of the setting.
 */
#include "shell_logic/autostart.hpp"

#include <fmt/format.h>

#include "shell_logic/window_state.hpp"

namespace mirrowdale::shell_logic {

namespace fs = std::filesystem;

std::string desktop_exec_quote(std::string_view arg) {
    // Inside double quotes a backslash escapes '"', '`', '$' and '\'; the entry's string escaping
    // then doubles each backslash once more. "%" is a field code everywhere and becomes "%%".
    std::string quoted = "\"";
    for (char c : arg) {
        // One backslash becomes four: quoting makes it two, and the string escaping doubles those.
        if (c == '\\') {
            quoted += "\\\\\\\\";
            continue;
        }
        // The character itself is appended further down, so "$" comes out as two backslashes and
        // "$".
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string autostart_entry(std::string_view app_name, const fs::path& executable) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}startup script\nExec={}\n"
        "StartupNotify=false\nTerminal=false\n",
        app_name, app_name, desktop_exec_quote(executable.string()));
}

fs::path autostart_file(const fs::path& config_home, std::string_view app_name) {
    return config_home / "autostart" / fmt::format("{}.desktop", app_name);
}

std::expected<void, std::string> enable_autostart(const fs::path& config_home, std::string_view app_name,
                                                  const fs::path& executable) {
    return write_file_atomically(autostart_file(config_home, app_name), autostart_entry(app_name, executable));
}

std::expected<void, std::string> disable_autostart(const fs::path& config_home, std::string_view app_name) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(autostart_file(config_home, app_name), ec);
    if (ec) return std::unexpected(fmt::format("cannot remove the autostart entry: {}", ec.message()));
    return {};
}

bool autostart_enabled(const fs::path& config_home, std::string_view app_name) {
    std::error_code ec;
    // A failed check reads as disabled instead of throwing.
    return fs::exists(autostart_file(config_home, app_name), ec);
}

}  // namespace mirrowdale::shell_logic
