#include "db/directory_pragmas.hpp"

#include <fmt/format.h>

namespace mirrowdale::db {

Result<void> DirectoryPragmaCustomizer::on_acquire(Connection& connection) const {
    if (auto common = pragma_customizer_on_acquire(connection); !common) return common;
    // A negative cache_size counts KiB, a positive one pages.
    return connection.exec(fmt::format("PRAGMA cache_size = -{};", kDirectoryCacheKib));
}

}  // namespace mirrowdale::db
