#pragma once
// The files whose import failed for a reason that passes (the disk full, an I/O error, the
// database busy or locked) and that wait to be tried again. The directory's card lists them with
// the reason until they are in, so files that arrived while the disk was full are not silently
// missing. Held in memory only: while the disk is full nothing could be written, and after a
// restart the start-up scan of every directory takes such files in. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace mirrowdale::services {

// The sentence the card shows for an import that failed with `error`, a failure that passes.
std::string retry_reason(const std::string& error);

// `path` of the directory waits for another try, for `reason`.
void note_import_retry(const std::filesystem::path& library_root, std::int64_t directory_id, const std::string& path,
                       std::string reason);

// `path` waits no more: it is in, gone, or failed for good. With `below`, every file below the
// folder `path` too.
void clear_import_retry(const std::filesystem::path& library_root, std::int64_t directory_id, const std::string& path,
                        bool below = false);

// {"count": n, "files": [{"path", "reason"}]}, at most `kKeptScanRefusals` files by name.
util::json import_retries_json(const std::filesystem::path& library_root, std::int64_t directory_id);

}  // namespace mirrowdale::services
