#pragma once
// The cached figures of a watched directory's row (`image_count`, `tagged_count`,
// `favorited_count`) taken again from its database, for work that removes images outside a scan:
// the list and the statistics show them, so they must not keep counting what is gone.

#include <cstdint>

#include "db/library.hpp"

namespace mirrowdale::services {

// Blocking.  Failures are passed over: the next scan writes the figures again.
void recount_directory(const db::Library& library, std::int64_t directory_id);

}  // namespace mirrowdale::services
