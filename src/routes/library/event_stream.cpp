/*
 * Answers a request with an open-ended server-sent-event response, joining a subscription to the
 * library event channel with a filter for the client's zone.
 */
#include "routes/library/event_stream.hpp"

#include "routes/library/event_visibility.hpp"
#include "server/event_stream.hpp"

namespace mirrowdale::routes::library {

boost::asio::awaitable<http::Response> stream_library_events(http::Request& req, state::AppState& state) {
    // A connection without a peer address counts as the farthest zone.
    auto zone = req.peer ? server::classify_client_zone(req.peer->address()) : server::ClientZone::Public;
    server::EventStreamOptions options;
    // The zone is fixed for the life of the stream, while the filter rechecks the family lock on
    // each event.
    options.filter = event_visibility_filter(state, zone);
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    response.body = http::ChunkStream{server::sse_event_stream(state->events->library_events.subscribe(), std::move(options))};
    co_return response;
}

}  // namespace mirrowdale::routes::library
