#pragma once
// The extract-metadata task: reads the generation metadata of one file and writes the fields it
// found into the image's row (the directory's database, or the library's own without a
// directory).  Fields not found keep what they hold; nothing is ever cleared.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::services::task_queue {

// Blocking.  Fails for trouble before the extraction (a connection, the settings query, opening
// the directory's database), for a file that cannot be read and for an update that does not
// apply, so the task's error names what went wrong; the row then keeps what it held, as the
// update is one statement.  A file without metadata, or without the configured nodes, completes.
std::expected<void, std::string> extract_metadata_task(const db::Library& library, std::int64_t image_id,
                                                       std::optional<std::int64_t> directory_id,
                                                       const std::string& path);

}  // namespace mirrowdale::services::task_queue
