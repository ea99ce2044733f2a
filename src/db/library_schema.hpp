#pragma once
// The shape of a library's main database, `library.db`: what is global to the library (tags,
// watched directories, the task queue, collections, watch history, users, mounted libraries and
// device pairing) plus the older library-wide image tables. `init_library_schema` creates what is
// missing and then applies the pending migrations; on an up-to-date database it changes nothing.

#include <span>

#include "db/connection.hpp"
#include "db/migrations.hpp"

namespace mirrowdale::db {

// Runs the schema batch (each statement commits by itself) and then the main migrations. The first
// error ends it.
Result<void> init_library_schema(Connection& connection);

// The schema batch: only CREATE ... IF NOT EXISTS statements.
std::string_view library_schema_sql();

// The main migration list, in version order.
std::span<const Migration> library_migrations();

}  // namespace mirrowdale::db
