#pragma once
// What a share link reads of its image in a directory database: whether the image is there, and
// the duration its video was probed at.

#include <cstdint>
#include <optional>

#include "db/connection.hpp"

namespace mirrowdale::db {

Result<bool> image_exists(Connection& directory, std::int64_t image_id);
// The stored duration in seconds; nothing when the image is not there or holds no number.
Result<std::optional<double>> image_duration(Connection& directory, std::int64_t image_id);

}  // namespace mirrowdale::db
