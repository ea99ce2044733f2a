/*
 * Fills the router with the cast play route, then the session routes.
 */
#include "routes/cast/mod.hpp"

namespace mirrowdale::routes::cast {

void register_cast_routes(server::Router& router) {
    register_cast_play_route(router);
    register_cast_session_routes(router);
}

}  // namespace mirrowdale::routes::cast
