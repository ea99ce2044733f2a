/*
 * Registers an observer with the logger and keeps a copy of each line it is given, under a mutex
 * since lines may come from other threads. Queries take the same mutex and return copies, so
 * results stay valid while logging goes on.
 */
#include "support/log_capture.hpp"

namespace mirrowdale::testing {

LogCapture::LogCapture() {
    id_ = util::log::add_observer([this](util::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    });
}

// The observer holds `this`, so it is removed before the mutex and the lines are destroyed.
LogCapture::~LogCapture() { util::log::remove_observer(id_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.message.starts_with(prefix) ? 1 : 0;
    return n;
}

std::vector<LogCapture::Line> LogCapture::tagged(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& line : lines_)
        if (line.message.starts_with(prefix)) out.push_back(line);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace mirrowdale::testing
