/*
 * Turns an event into one server-sent-event frame, a JSON object stamped with the current UTC
 * time, and sends it to a channel's subscribers.
 */
#include "services/events.hpp"

#include <ctime>

#include <fmt/format.h>

namespace mirrowdale::services {

namespace {

// UTC time with the shortest exact fraction of 3, 6 or 9 digits, and "+00:00".
std::string timestamp_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    // C++ division rounds toward zero, so a time before 1970 leaves a negative remainder. At -1
    // ns, secs is 0 and frac is -1; borrowing a second gives -1 and 999999999, which prints as
    // 23:59:59.999999999.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // 1500000 ns is not whole milliseconds but is 1500 microseconds, so it prints as .001500.
        if (frac % 1'000'000 == 0)
            out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0)
            out += fmt::format(".{:06}", frac / 1'000);
        else
            out += fmt::format(".{:09}", frac);
    }
    out += "+00:00";
    return out;
}

}  // namespace

std::shared_ptr<EventBus> make_event_bus() { return std::make_shared<EventBus>(); }

std::string format_event_frame(std::string_view type, const nlohmann::json& data,
                               std::chrono::system_clock::time_point sent_at) {
    nlohmann::json event = nlohmann::json::object();
    event["type"] = std::string(type);
    event["data"] = data;
    event["timestamp"] = timestamp_text(sent_at);
    // Without the replace handler dump throws on invalid UTF-8, and a line break inside the JSON
    // would split the frame.
    return fmt::format("data: {}\n\n",
                       event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void broadcast_event(BroadcastChannel& channel, std::string_view type, nlohmann::json data) {
    if (channel.subscriber_count() == 0) return;
    channel.send(format_event_frame(type, data, std::chrono::system_clock::now()));
}

}  // namespace mirrowdale::services
