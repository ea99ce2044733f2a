#pragma once
// Add-on states as the add-on manager would report them, set by the test: the queue's tag and
// age-detection tasks reach a stand-in add-on through it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/task_queue/addon_access.hpp"

namespace mirrowdale::testing {

class FixedAddons final : public services::task_queue::AddonAccess {
public:
    struct Entry {
        services::task_queue::AddonRunState state;
        std::optional<std::string> url;
    };
    services::task_queue::AddonRunState addon_status(std::string_view id) const override {
        auto it = entries.find(std::string(id));
        return it == entries.end() ? services::task_queue::AddonRunState{} : it->second.state;
    }
    std::optional<std::string> addon_base_url(std::string_view id) const override {
        auto it = entries.find(std::string(id));
        return it == entries.end() ? std::nullopt : it->second.url;
    }
    std::map<std::string, Entry> entries;
};

}  // namespace mirrowdale::testing
