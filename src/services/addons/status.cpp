/*
 * Turns an add-on's status into its JSON form and its task-message form. Both functions handle the
 * error state first, because it carries a message, and take the fixed words for the others from
 * one table.
 */
#include "services/addons/status.hpp"

#include "services/task_queue/addon_access.hpp"

namespace mirrowdale::services::addons {

namespace {

struct Words {
    std::string_view json;
    std::string_view display;
};

Words words(AddonStatus::Kind kind) {
    using K = AddonStatus::Kind;
    switch (kind) {
        case K::NotInstalled: return {"not_installed", "NotInstalled"};
        case K::Installed: return {"installed", "Installed"};
        case K::Starting: return {"starting", "Starting"};
        case K::Stopping: return {"stopping", "Stopping"};
        case K::Repairing: return {"repairing", "Repairing"};
        case K::Running: return {"running", "Running"};
        case K::Stopped: return {"stopped", "Stopped"};
        // Neither caller below gets this far with an error; the row keeps the switch complete.
        case K::Error: return {"error", "Error"};
    }
    // Reached only by a value outside the enumeration.
    return {"not_installed", "NotInstalled"};
}

}  // namespace

nlohmann::json status_json(const AddonStatus& status) {
    if (status.is(AddonStatus::Kind::Error)) return nlohmann::json{{"error", status.message}};
    return std::string(words(status.kind).json);
}

std::string status_display(const AddonStatus& status) {
    if (status.is(AddonStatus::Kind::Error)) return task_queue::addon_error_display(status.message);
    return std::string(words(status.kind).display);
}

}  // namespace mirrowdale::services::addons
