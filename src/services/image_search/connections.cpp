/*
 * Takes connections from the directory and library pools and turns a pool's failure into the API
 * error the search answers with.
 */
#include "services/image_search/connections.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

namespace mirrowdale::services::image_search {

Borrowed borrow_directory(const db::DbPool& pool) {
    auto connection = pool.get(kDirectoryConnectionWait);
    if (connection) return {std::move(*connection), std::nullopt, false};
    // A timeout is told from other failures by the start of the pool's error text, so this prefix
    // must stay equal to the pool's own wording.
    const bool busy = connection.error().starts_with("timed out waiting for connection");
    return {std::nullopt, util::pool_error(connection.error()), busy};
}

util::ApiResult<db::PooledConnection> borrow_library(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    return connection;
}

util::ApiError directory_busy(std::int64_t directory_id, const std::string& pool_error_text) {
    return util::ApiError::service_unavailable(
        fmt::format("Directory {} is too busy to answer in time: {}", directory_id, pool_error_text));
}

}  // namespace mirrowdale::services::image_search
