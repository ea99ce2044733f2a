#include "support/log_capture.hpp"

namespace mirrowdale::testing {

LogCapture::LogCapture() {
    id_ = util::log::add_observer([this](util::log::Level level, std::string_view target,
                                         std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    });
}

LogCapture::~LogCapture() { util::log::remove_observer(id_); }

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LoggedLine> LogCapture::tagged(const std::string& tag) const {
    std::vector<LoggedLine> out;
    for (auto& line : lines())
        if (line.message.starts_with(tag)) out.push_back(line);
    return out;
}

}  // namespace mirrowdale::testing
