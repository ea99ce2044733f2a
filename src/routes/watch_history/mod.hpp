#pragma once
// The routes under /api/watch-history: where each client stopped in each video, and the list of
// videos in progress.

#include "server/route_table.hpp"

namespace mirrowdale::routes::watch_history {

void register_watch_history_routes(server::Router& router);

// The list of videos in progress, registered first by the above.
void register_continue_watching_route(server::Router& router);

}  // namespace mirrowdale::routes::watch_history
