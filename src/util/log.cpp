/*
 * Filters, formats and delivers log lines. A call to write checks the level without locking,
 * builds the line, then takes the one mutex and hands the line to standard output, to the file
 * once init_file has named one, and to the observers in ascending id order. That mutex also guards
 * the file path, the size limit and the observer map, so none of them can change halfway through a
 * line.
 */
#include "util/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

namespace mirrowdale::util::log {
namespace {

struct LoggerState {
    std::mutex mutex;
    std::filesystem::path file_path;
    bool has_file = false;
    std::size_t max_file_bytes = 40000;
    std::map<int, Observer> observers;
    int next_observer = 1;
};

LoggerState& state() {
    static LoggerState s;
    return s;
}

// Kept outside LoggerState so that a filtered line costs one atomic load and no lock.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Appends one line to the file, first restarting the file when the line would take a non-empty
// file past the limit.
void append_to_file(LoggerState& s, const std::string& line) {
    std::error_code ec;
    auto size = std::filesystem::file_size(s.file_path, ec);
    // A missing file sets ec and skips the removal; the append mode below creates it. At a limit
    // of 40,000, a file of 39,950 bytes still takes a 50-byte line, while 51 bytes restart it.
    if (!ec && size > 0 && size + line.size() > s.max_file_bytes) {
        std::filesystem::remove(s.file_path, ec);
    }
    // "e": close-on-exec, so that a process started at this moment does not keep the log open.
    if (std::FILE* f = std::fopen(s.file_path.c_str(), "abe")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void init_file(const std::filesystem::path& log_file) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    // A failure here is not reported: fopen then fails on each write and lines reach standard
    // output only.
    std::filesystem::create_directories(log_file.parent_path(), ec);
    s.file_path = log_file;
    s.has_file = true;
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }

void set_max_file_bytes(std::size_t bytes) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.max_file_bytes = bytes;
}

std::string format_line(std::string_view target, Level level, std::string_view message) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return fmt::format("{}[{}][{}] {}", stamp, target, level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
    // Levels count up from Error = 0, so at Info (2) a Debug line (3) is dropped.
    if (static_cast<int>(level) > g_level.load()) return;
    std::string line = format_line(target, level, message);
    line.push_back('\n');
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (s.has_file) append_to_file(s, line);
    // Observers run with the mutex held, so one that calls write, flush or remove_observer would
    // lock it a second time and deadlock.
    for (auto& [id, observer] : s.observers) observer(level, target, message);
}

void flush() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::fflush(stdout);
    std::fflush(stderr);
}

int add_observer(Observer observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Ids are not reused after removal, so a stale id cannot remove a later observer.
    int id = s.next_observer++;
    s.observers.emplace(id, std::move(observer));
    return id;
}

void remove_observer(int id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.observers.erase(id);
}

}  // namespace mirrowdale::util::log
