#pragma once
// A client of a server-sent-event stream over one HTTP/1.1 connection to 127.0.0.1, for tests
// that follow an event stream while they act on the server: it reads the response head, then
// undoes the chunked transfer coding and hands out one event (the text up to and including its
// blank line) at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace mirrowdale::testing {

class EventStreamReader {
public:
    EventStreamReader(std::uint16_t port, std::string target = "/api/library/events");
    ~EventStreamReader();
    EventStreamReader(const EventStreamReader&) = delete;
    EventStreamReader& operator=(const EventStreamReader&) = delete;

    unsigned status() const { return status_; }
    std::optional<std::string> header(std::string_view name) const;

    // The next event's full text ("data: ...\n\n" or ":\n\n"), or nothing when none came in time
    // or the stream ended.
    std::optional<std::string> next_event(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Reads events until one whose JSON `type` is `type` arrives; the JSON events skipped on the
    // way are kept in `skipped`.  Nothing when none came in time.
    std::optional<util::json> next_of_type(std::string_view type, std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Every JSON event read so far (greeting included), in arrival order.
    const std::vector<util::json>& seen() const { return seen_; }
    bool ended() const { return ended_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool decode_chunks();

    int fd_ = -1;
    unsigned status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string raw_;      // bytes read, not yet decoded
    std::string decoded_;  // body bytes, not yet handed out
    bool ended_ = false;
    std::vector<util::json> seen_;
};

// The JSON of an event's text ("data: {...}\n\n"), or nothing for a comment.
std::optional<util::json> event_json(const std::string& event);

}  // namespace mirrowdale::testing
