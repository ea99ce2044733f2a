#pragma once
// Start at login through the desktop's XDG autostart folder: a desktop entry named after the
// application in $XDG_CONFIG_HOME/autostart (~/.config/autostart), whose Exec line starts this
// executable. Its path is quoted as desktop entries require, so blanks, quotes, "$", "`", "\" and
// "%" in it cannot split or expand the command.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::shell_logic {

// One argument of an Exec line, quoted and escaped.
std::string desktop_exec_quote(std::string_view arg);
std::string autostart_entry(std::string_view app_name, const std::filesystem::path& executable);
std::filesystem::path autostart_file(const std::filesystem::path& config_home, std::string_view app_name);

std::expected<void, std::string> enable_autostart(const std::filesystem::path& config_home, std::string_view app_name,
                                                  const std::filesystem::path& executable);
std::expected<void, std::string> disable_autostart(const std::filesystem::path& config_home,
                                                   std::string_view app_name);
bool autostart_enabled(const std::filesystem::path& config_home, std::string_view app_name);

}  // namespace mirrowdale::shell_logic
