#pragma once
// The one place where the image search takes pooled connections.  A search holds at most one at
// a time and never waits for one while it holds another: library.db is read and given back before
// any directory database is waited for, and each directory's connection is given back before the
// next wait of any kind.  So no two searches, nor a search and a writer that takes the pools in
// the other order, can each hold what the other waits for.

#include <chrono>
#include <optional>

#include "db/library.hpp"
#include "db/pool.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::image_search {

// The longest a search waits for one directory connection.  Since nothing is held while waiting,
// a wait lasts at most as long as other requests' single queries; one that runs out means the
// server is overloaded, and the search fails with 503 instead of answering a page without that
// directory.
inline constexpr std::chrono::milliseconds kDirectoryConnectionWait{10'000};

// A directory connection, or why there is none: `busy` when none came within the wait (the
// error is then "Connection pool error: timed out waiting for connection"), otherwise the pool
// could not open one.
struct Borrowed {
    std::optional<db::PooledConnection> connection;
    std::optional<util::ApiError> error;
    bool busy = false;
};

Borrowed borrow_directory(const db::DbPool& pool);

// A connection of the library's library.db, waiting up to its pool's time-out; the error is
// "Connection pool error: {}".
util::ApiResult<db::PooledConnection> borrow_library(const db::Library& library);

// The answer of a search that a directory kept waiting too long: 503.
util::ApiError directory_busy(std::int64_t directory_id, const std::string& pool_error_text);

}  // namespace mirrowdale::services::image_search
