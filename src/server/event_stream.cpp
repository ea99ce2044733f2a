/*
 * Turns one bus subscription into a body that is produced chunk by chunk, on demand. Each pull
 * runs a coroutine until it has a greeting, a frame or a keep-alive to hand over; an empty
 * optional ends the body. The pulls share one state, and each chunk handed over moves the
 * keep-alive deadline on. They change that state without a lock, so one pull must finish before
 * the next starts.
 */
#include "server/event_stream.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace mirrowdale::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kEventsLogTarget = "mirrowdale_lib::services::events";
constexpr std::string_view kKeepAliveFrame = ":\n\n";

struct StreamState {
    util::Subscriber subscriber;
    EventStreamOptions options;
    Clock::time_point deadline;
    bool greeted = false;
};

// Restarts the keep-alive interval when a chunk is handed over: with 15 seconds, a frame at second
// 10 moves the deadline to second 25.
void written(StreamState& s) { s.deadline = Clock::now() + s.options.keepalive; }

// Waits for the subscription to have something, or for the keep-alive deadline; true when the
// deadline came first.
asio::awaitable<bool> wait_or_deadline(StreamState& s) {
    // A timer of this wait only: the body may outlive the executor it was last pulled on.
    asio::steady_timer timer(co_await asio::this_coro::executor, s.deadline);
    // `as_tuple` delivers errors as values, so neither wait throws, and whichever completes first
    // decides the race. The operator then cancels the other and waits for it to end, so nothing is
    // left pending on the state.
    auto ready = s.subscriber.async_wait_ready(asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(ready) || std::move(expired));
    co_return first.index() == 1;
}

// Takes the pointer by value: the coroutine's frame then keeps the state alive while suspended,
// even if the source that started it is gone.
asio::awaitable<std::optional<std::string>> next_chunk(std::shared_ptr<StreamState> s) {
    if (!s->greeted) {
        s->greeted = true;
        written(*s);
        co_return sse_event_text(greeting_payload());
    }
    while (true) {
        util::Received received = s->subscriber.try_receive();
        switch (received.kind) {
            case util::Received::Kind::Frame: {
                // A view into `received`, which lives until the end of this pass and so outlasts
                // the wait on the filter.
                std::string_view payload = frame_payload(*received.frame);
                if (s->options.filter) {
                    bool admitted = co_await s->options.filter(payload);
                    if (!admitted) {
                        // A flood of frames held back from this client must not starve its keep-alive.
                        if (Clock::now() < s->deadline) continue;
                        written(*s);
                        co_return std::string(kKeepAliveFrame);
                    }
                }
                written(*s);
                co_return sse_event_text(payload);
            }
            case util::Received::Kind::Lagged:
                util::log::warn(kEventsLogTarget, "SSE subscriber lagged by {} events", received.missed);
                continue;
            case util::Received::Kind::Closed:
                co_return std::nullopt;
            case util::Received::Kind::Empty:
            case util::Received::Kind::Cancelled:
                // Leaves only the switch, so these two kinds go on to the wait below.
                break;
        }
        // A deadline already passed needs no timer. When the subscription wins the wait instead,
        // the loop tries to receive again.
        if (Clock::now() >= s->deadline || co_await wait_or_deadline(*s)) {
            // A frame that arrived just as the deadline passed goes out with the next call.
            written(*s);
            co_return std::string(kKeepAliveFrame);
        }
    }
}

}  // namespace

std::string_view frame_payload(std::string_view frame) {
    // The 8 is the six characters of the prefix plus two line feeds: "data: {}\n\n" has 10
    // characters and yields the 2 of "{}". The result points into `frame`.
    if (frame.size() >= 8 && frame.starts_with("data: ") && frame.ends_with("\n\n"))
        return frame.substr(6, frame.size() - 8);
    return frame;
}

std::string sse_event_text(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    std::size_t start = 0;
    // "a\r\nb" becomes "data: a\ndata: b\n\n". A payload ending in a break, such as "a\n", gets a
    // last, empty data line, because the search then starts at the end and finds nothing.
    while (!payload.empty()) {
        std::size_t brk = payload.find_first_of("\r\n", start);
        out += "data: ";
        out.append(payload.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
        out += '\n';
        if (brk == std::string_view::npos) break;
        start = brk + ((payload[brk] == '\r' && brk + 1 < payload.size() && payload[brk + 1] == '\n') ? 2 : 1);
    }
    out += '\n';
    return out;
}

std::string greeting_payload() {
    return util::to_compact(util::json{{"timestamp", util::now_rfc3339()}, {"type", "connected"}});
}

http::ChunkSource sse_event_stream(util::Subscriber subscriber, EventStreamOptions options) {
    auto state = std::make_shared<StreamState>(StreamState{std::move(subscriber), std::move(options), {}, false});
    written(*state);
    // Copies of this closure share the one state, so they continue the same stream rather than
    // starting another.
    return [state]() { return next_chunk(state); };
}

}  // namespace mirrowdale::server
