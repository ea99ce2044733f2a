#pragma once
// The routes of the persistent task queue under /api/library: inspection of the rows, control of
// the workers (pause, resume, cancel, retry) and the bulk clean-ups.  There is one queue per
// process, in the primary library's `library.db`; none of these routes takes a library.

#include "server/route_table.hpp"

namespace mirrowdale::routes::queue {

void register_queue_routes(server::Router& router);

}  // namespace mirrowdale::routes::queue
