/*
 * Puts the inspection, control and cleanup routes on one router and turns a finished statement
 * into a count answer.
 */
#include "routes/queue/mod.hpp"

#include "routes/queue/queue_db.hpp"

namespace mirrowdale::routes::queue {

// The statement behind `ran` has finished before this body starts; if it failed, `changes()` is
// never read.
util::ApiResult<> count_of_changes(db::Connection& connection, std::string_view key, db::Result<void> ran) {
    if (!ran) return std::unexpected(db_error(ran.error()));
    return util::json{{std::string(key), connection.changes()}};
}

void register_queue_routes(server::Router& router) {
    register_inspection_routes(router);
    register_control_routes(router);
    register_cleanup_routes(router);
}

}  // namespace mirrowdale::routes::queue
