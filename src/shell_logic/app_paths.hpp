#pragma once
// Where the desktop application finds and keeps its things: the data directory (the primary
// library), the log file, and the web interface's built files that the HTTP server hands to
// browsers. The rules read the environment through the Environment seam, so tests run them on a map.

#include <filesystem>
#include <optional>

#include "shell_logic/environment.hpp"

namespace mirrowdale::shell_logic {

// The home directory recorded for the real user in the account database, if any.
std::optional<std::filesystem::path> account_home_directory();
// HOME when set and not empty, else `account_home`.
std::optional<std::filesystem::path> home_directory(const Environment& env,
                                                    const std::optional<std::filesystem::path>& account_home);

// MIRROWDALE_PORTABLE_DATA when it is valid UTF-8 (empty included), taken unchanged; otherwise
// the home directory joined with ".mirrowdale", or "./.mirrowdale" when there is no home.
std::filesystem::path data_directory(const Environment& env, const std::optional<std::filesystem::path>& account_home);

// The web view's own storage (its local storage, caches and the like): "webview" in the data
// directory, so that each library keeps the page state it left, and no other library sees it.
std::filesystem::path webview_storage_directory(const std::filesystem::path& data_dir);

// "logs/Mirrowdale.log" in the data directory when MIRROWDALE_PORTABLE_DATA names it; otherwise
// "<user data dir>/com.mirrowdale.app/logs/Mirrowdale.log", the user data dir being XDG_DATA_HOME
// when it is an absolute path, else the home directory joined with ".local/share".
std::optional<std::filesystem::path> log_file_path(const Environment& env,
                                                   const std::optional<std::filesystem::path>& account_home);

// The folder of the running executable, from the system's record of it.
std::optional<std::filesystem::path> executable_directory();
// "frontend/dist" beside the executable when it exists, else one folder up, else nothing.
std::optional<std::filesystem::path> frontend_directory(const std::optional<std::filesystem::path>& executable_dir);

}  // namespace mirrowdale::shell_logic
