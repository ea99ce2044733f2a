#pragma once
// Completing the import of one image whose row exists: its whole-content hash, its width and
// height, and a thumbnail named by the new hash.  A file that is gone is no error: nothing is
// written.  A thumbnail that cannot be made does not fail the task.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "db/library.hpp"

namespace mirrowdale::services::task_queue {

// Blocking.  Errors: the directory database's own, "Connection pool error: {}", "Hash error: {}",
// "Database error: {}" (a hash another image already holds among them).
std::expected<void, std::string> upload_task(const db::Library& library, const std::string& path,
                                             std::int64_t image_id, std::int64_t directory_id);

// Width and height of an image (from its header) or a video (from a probe); nothing on failure.
std::optional<std::pair<std::uint32_t, std::uint32_t>> get_media_dimensions(const std::filesystem::path& path);

}  // namespace mirrowdale::services::task_queue
