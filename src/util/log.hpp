#pragma once
// The process logger: one logger at level Info writing every line to standard output and to the
// log file.  A line reads "[2026-12-15][03:25:18][mirrowdale_lib::db::migrations][INFO] [Migration] ..."
// — UTC date and time, the module-path target, the level in capitals, then the message, which
// starts with a bracketed component tag.  Before a write would take a non-empty log file past
// 40,000 bytes the file is deleted and started afresh, so one file exists at a time.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mirrowdale::util::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Starts writing to `log_file` beside standard output (creating its folder). Safe to call again;
// the newest file wins. Without it, lines go to standard output only.
void init_file(const std::filesystem::path& log_file);
void set_level(Level level);
// Largest size a non-empty log file may reach before it is restarted (40,000 bytes; tests lower it).
void set_max_file_bytes(std::size_t bytes);

// Waits for a line being written to finish and flushes standard output; the file is written
// through on every line. Called last before the process ends.
void flush();

// Formats one line exactly as written (without the newline).
std::string format_line(std::string_view target, Level level, std::string_view message);
void write(Level level, std::string_view target, std::string_view message);

// Receives every line that passes the level filter; tests use it to look at what was logged.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
// Returns an id for remove_observer.
int add_observer(Observer observer);
void remove_observer(int id);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace mirrowdale::util::log
