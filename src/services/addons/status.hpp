#pragma once
// `AddonStatus`: where an add-on stands at run time.  Eight states; the error state carries its
// message.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::addons {

struct AddonStatus {
    enum class Kind { NotInstalled, Installed, Starting, Stopping, Repairing, Running, Stopped, Error };
    Kind kind = Kind::NotInstalled;
    std::string message;  // the error state's only

    static AddonStatus of(Kind kind) { return {kind, {}}; }
    static AddonStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
    bool is(Kind k) const { return kind == k; }
    // Starting, stopping and repairing: a start and a repair refuse an add-on in any of them.
    bool changing() const { return kind == Kind::Starting || kind == Kind::Stopping || kind == Kind::Repairing; }
    bool operator==(const AddonStatus&) const = default;
};

// "not_installed", "installed", ..., or {"error": message}.
nlohmann::json status_json(const AddonStatus& status);
// The form written into task messages: "NotInstalled", ..., or Error("message") with quotes and
// backslashes escaped.
std::string status_display(const AddonStatus& status);

}  // namespace mirrowdale::services::addons
