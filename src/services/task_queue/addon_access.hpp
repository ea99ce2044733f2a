#pragma once
// What the queue needs to know about add-ons: whether one is running and where it listens.  The
// add-on manager answers this for the running program; tests give a fixed answer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrowdale::services::task_queue {

// A copy of an add-on's runtime status as the queue reports it.  `display` is the status written
// into messages: "NotInstalled", "Installed", "Starting", "Stopping", "Repairing", "Running",
// "Stopped", or Error("...") with the failure message quoted.
struct AddonRunState {
    bool running = false;
    std::string display = "NotInstalled";
};

class AddonAccess {
public:
    virtual ~AddonAccess() = default;
    // An id without a runtime entry is not installed.
    virtual AddonRunState addon_status(std::string_view addon_id) const = 0;
    // The loopback base URL of a running add-on ("http://127.0.0.1:PORT"), or nothing.
    virtual std::optional<std::string> addon_base_url(std::string_view addon_id) const = 0;
    // The headers every request to the running add-on carries (its per-start access token).
    virtual std::vector<std::pair<std::string, std::string>> addon_headers(std::string_view) const { return {}; }
};

// Writes the failed state as Error("message") with quotes and backslashes escaped.
std::string addon_error_display(std::string_view message);

}  // namespace mirrowdale::services::task_queue
