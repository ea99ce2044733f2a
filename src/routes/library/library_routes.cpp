/*
 * Binds the library event stream's GET path to its handler on the given router.
 */
#include "routes/library/mod.hpp"

#include "routes/library/event_stream.hpp"

namespace mirrowdale::routes::library {

void register_library_routes(server::Router& router) {
    router.get("/api/library/events", stream_library_events);
}

}  // namespace mirrowdale::routes::library
