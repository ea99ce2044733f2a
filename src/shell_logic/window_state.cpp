/*
 * Converts window geometry between a map and JSON text and keeps it on disk. Loading reads the
 * whole file and passes it to a lenient parser, so unusable content shrinks the result instead of
 * failing. Saving formats the map and hands the text to write_file_atomically, which works for
 * other bytes too. There is no lock: two saves at once use different temporary names, and the
 * later rename wins.
 */
#include "shell_logic/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mirrowdale::shell_logic {

namespace fs = std::filesystem;

// Labels come out sorted because the map is sorted, while ordered_json keeps the members as listed
// here. Starting from an object makes an empty map "{}" rather than null. Labels must be valid
// UTF-8, or dump throws.
std::string window_states_to_json(const WindowStates& states) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, s] : states) {
        root[label] = nlohmann::ordered_json{{"width", s.width},         {"height", s.height},
                                             {"x", s.x},                 {"y", s.y},
                                             {"prev_x", s.prev_x},       {"prev_y", s.prev_y},
                                             {"maximized", s.maximized}, {"visible", s.visible},
                                             {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    }
    return root.dump(2);
}

namespace {

// Leaves `out` untouched unless the member exists with a fitting type, so the caller's default
// survives. For a number field, 800 is taken but 800.5, "800" and true are not.
template <class T>
void take(const nlohmann::json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    try {
        if constexpr (std::is_same_v<T, bool>) {
            if (it->is_boolean()) out = it->get<bool>();
        } else {
            if (it->is_number_integer()) out = it->get<T>();
        }
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

WindowStates window_states_from_json(const std::string& text) {
    WindowStates states;
    // The last argument turns off parse exceptions: malformed text yields a discarded value, which
    // is not an object and so gives an empty map.
    auto root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object()) return states;
    for (const auto& [label, v] : root.items()) {
        // One bad entry is skipped without losing the other windows.
        if (!v.is_object()) continue;
        // A fresh record supplies the defaults: {"main":{"width":800}} gives width 800, height 0
        // and visible true.
        WindowState s;
        take(v, "width", s.width);
        take(v, "height", s.height);
        take(v, "x", s.x);
        take(v, "y", s.y);
        take(v, "prev_x", s.prev_x);
        take(v, "prev_y", s.prev_y);
        take(v, "maximized", s.maximized);
        take(v, "visible", s.visible);
        take(v, "decorated", s.decorated);
        take(v, "fullscreen", s.fullscreen);
        states[label] = s;
    }
    return states;
}

std::expected<WindowStates, std::string> load_window_states(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file is an error, whereas an empty or malformed one loads as no
    // states, so callers can tell the two apart.
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::ostringstream s;
    s << in.rdbuf();
    return window_states_from_json(s.str());
}

std::expected<void, std::string> write_file_atomically(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    // A name in the same folder keeps the rename within one file system. mkstemp creates the file
    // with mode 0600, and the replaced file ends up with that mode whatever it had before.
    std::string temp_name = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp_name.data());
    if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        auto n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, since retrying it could loop forever.
        if (n <= 0) {
            // Fetched before close and unlink, as either may overwrite errno.
            auto err = std::strerror(errno);
            ::close(fd);
            ::unlink(temp_name.c_str());
            return std::unexpected(fmt::format("cannot write {}: {}", file.string(), err));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp_name.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    }
    // Until this succeeds the old file is untouched, and on failure only the temporary one is
    // removed.
    if (::rename(temp_name.c_str(), file.c_str()) != 0) {
        auto err = std::strerror(errno);
        ::unlink(temp_name.c_str());
        return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), err));
    }
    return {};
}

std::expected<void, std::string> save_window_states(const fs::path& file, const WindowStates& states) {
    return write_file_atomically(file, window_states_to_json(states));
}

}  // namespace mirrowdale::shell_logic
