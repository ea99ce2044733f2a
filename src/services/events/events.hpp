#pragma once
// The event bus: how background work tells connected clients that something changed.  Two
// broadcast rings of 256 frames each — library events (tasks, images, directories, family mode)
// and migration events.  Every event is written once, when it is sent, as a complete
// server-sent-event frame, so the event-stream routes only pass frames on.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/broadcast_channel.hpp"

namespace mirrowdale::services {

struct EventBus {
    static constexpr std::size_t kChannelCapacity = 256;

    util::BroadcastChannel library_events{kChannelCapacity};
    util::BroadcastChannel migration_events{kChannelCapacity};
};

std::shared_ptr<EventBus> make_event_bus();

// Writes one frame "data: {json}\n\n"; the object holds `data`, `timestamp` (RFC 3339, UTC,
// "+00:00") and `type`, keys sorted, written compactly.  Text that is not valid UTF-8 is
// replaced rather than failing: a file name from disk must never cost an event.
std::string format_event_frame(std::string_view type, nlohmann::json data,
                               std::chrono::system_clock::time_point sent_at);

// The one sender: formats the frame once and hands it to every subscriber of `channel`.
// Never fails and never waits for subscribers; callable from any thread.
void broadcast_event(util::BroadcastChannel& channel, std::string_view type, nlohmann::json data);

}  // namespace mirrowdale::services
