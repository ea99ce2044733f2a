/*
 * Borrows one connection from the directory's pool and returns both together, or an error text.
 */
#include "services/import/directory_connection.hpp"

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

std::expected<DirectoryConnection, std::string> open_directory(const db::Library& library, std::int64_t directory_id) {
    TRY(pool, db::get_directory_db(library.directory_dbs, directory_id));
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Connection pool error: {}", conn.error()));
    // Members are destroyed in reverse order, so `conn` goes before the `pool` it came from.
    return DirectoryConnection{std::move(pool), std::move(*conn)};
}

}  // namespace mirrowdale::services
