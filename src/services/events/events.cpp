/*
 * Wraps an event's type, data and send time in a JSON object, frames it for an event stream and
 * sends it to a channel's subscribers.
 */
#include "services/events/events.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/time.hpp"

namespace mirrowdale::services {

std::shared_ptr<EventBus> make_event_bus() { return std::make_shared<EventBus>(); }

std::string format_event_frame(std::string_view type, nlohmann::json data,
                               std::chrono::system_clock::time_point sent_at) {
    nlohmann::json event = nlohmann::json::object();
    event["type"] = std::string(type);
    event["data"] = std::move(data);
    event["timestamp"] = util::to_rfc3339(sent_at);
    return fmt::format("data: {}\n\n", util::to_compact(event));
}

void broadcast_event(util::BroadcastChannel& channel, std::string_view type, nlohmann::json data) {
    // Without subscribers the frame is not built at all, so a subscriber that joins right after
    // this check misses the event.
    if (channel.subscriber_count() == 0) return;
    channel.send(format_event_frame(type, std::move(data), std::chrono::system_clock::now()));
}

}  // namespace mirrowdale::services
