#pragma once
// The saved geometry of the windows, one member per window label, in ".window-state.json" of the
// shell's per-application configuration folder. The file is replaced whole (temporary file,
// fsync, rename), so a crash mid-write leaves the previous state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace mirrowdale::shell_logic {

struct WindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = false;
    bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;

inline constexpr const char* kWindowStateFile = ".window-state.json";

// Two-space indented JSON, members in the record's order.
std::string window_states_to_json(const WindowStates& states);
// Members that are missing or of the wrong type keep their defaults; a file that is not a JSON
// object reads as no states.
WindowStates window_states_from_json(const std::string& text);

std::expected<WindowStates, std::string> load_window_states(const std::filesystem::path& file);
std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// Writes `bytes` to `file` through a temporary file in the same folder, fsynced and renamed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, const std::string& bytes);

}  // namespace mirrowdale::shell_logic
