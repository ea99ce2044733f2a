#pragma once
// Collects the log lines written while it lives, so a test can check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace mirrowdale::testing {

struct LoggedLine {
    util::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const;
    // Lines whose message starts with `tag` (for example "[DbResilience]").
    std::vector<LoggedLine> tagged(const std::string& tag) const;

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
    int id_;
};

}  // namespace mirrowdale::testing
