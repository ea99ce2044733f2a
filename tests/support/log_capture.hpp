#pragma once
// Records every line logged while it lives, so tests can look at what the system said.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace mirrowdale::testing {

class LogCapture {
public:
    struct Line {
        util::log::Level level;
        std::string target;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Lines whose message starts with `prefix`.
    std::size_t count(std::string_view prefix) const;
    // The lines whose message starts with `prefix`, in logging order.
    std::vector<Line> tagged(std::string_view prefix) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int id_;
};

}  // namespace mirrowdale::testing
