#pragma once
// `sse_event_stream`: the body of an event-stream response over one subscription of the event
// bus.  It opens with a greeting event, then passes every bus frame on as one event, and writes a
// keep-alive comment (":" and a blank line) whenever nothing else went out for the keep-alive
// interval.  A subscriber that fell behind skips what it lost (one Warn line says how many) and
// goes on with the oldest frame still held; the body ends when the channel is closed and read out.
//
// A frame filter, when given, sees each bus payload and may hold it back from this client; a
// held-back frame does not count as written for the keep-alive.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "util/broadcast_channel.hpp"

namespace mirrowdale::server {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};

// True when the payload (the JSON text of one bus frame) may go to this client.
using FrameFilter = std::function<boost::asio::awaitable<bool>(std::string_view payload)>;

struct EventStreamOptions {
    std::chrono::milliseconds keepalive = kKeepAliveInterval;
    FrameFilter filter;  // empty: every frame goes out
};

// The keep-alive deadline starts now, before the first frame is asked for.
http::ChunkSource sse_event_stream(util::Subscriber subscriber, EventStreamOptions options);

// The payload of a bus frame: the text between "data: " and the closing blank line when the frame
// has that form, else the whole frame.
std::string_view frame_payload(std::string_view frame);

// One event: "data: " and each line of the payload, then a blank line; a line feed, a carriage
// return or both together break lines.  An empty payload gives only the blank line ("\n").
std::string sse_event_text(std::string_view payload);

// The greeting object {"timestamp": now, "type": "connected"}, compact.
std::string greeting_payload();

}  // namespace mirrowdale::server
