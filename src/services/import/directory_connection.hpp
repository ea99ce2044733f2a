#pragma once
// A loan of one watched directory's database, for the services that read and change its file
// records. The pool is held beside the connection, so the loan stays whole even when the
// directory's database is forgotten by the library's cache meanwhile. Blocking.

#include <cstdint>
#include <expected>
#include <string>

#include "db/library.hpp"
#include "db/pool.hpp"

namespace mirrowdale::services {

struct DirectoryConnection {
    db::DbPool pool;
    db::PooledConnection conn;
};

// Opens the directory's database when it is not open yet. Errors: the database's opening error,
// or "Connection pool error: {}".
std::expected<DirectoryConnection, std::string> open_directory(const db::Library& library, std::int64_t directory_id);

}  // namespace mirrowdale::services
