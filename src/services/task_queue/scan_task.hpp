#pragma once
// The scan of one watched directory: walk it, hand every supported media file to the importer,
// optionally drop the records of files that are gone, refresh the directory's counts in
// `watch_directories`, and log a summary.  Each file is imported once per content: a second scan
// of an unchanged directory finds every file as a duplicate and writes no image.
//
// Clean-up never trusts an empty walk: when the walk found no file at all while the database
// still records files as available (a drive unplugged under its mount folder, a folder emptied by
// a failing share), the clean-up is skipped with a Warn line; the importer's file tracker itself
// drops a record only for a file that is really gone.

#include <cstdint>
#include <string>

#include "db/library.hpp"
#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"

namespace mirrowdale::services::task_queue {

struct ScanRequest {
    std::string directory_path;
    std::int64_t directory_id = 0;
    bool recursive = true;
    bool clean_deleted = false;
    bool fast_import = true;
};

struct ScanCounts {
    std::uint64_t found = 0;
    std::uint64_t imported = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t errors = 0;
};

// Blocking.  Errors: bad request "Directory does not exist: {}"; internal errors of the clean-up,
// the directory database and the library database.
util::ApiResult<ScanCounts> scan_directory_task(const TaskQueueContext& context, const db::Library& library,
                                                  const ScanRequest& request);

}  // namespace mirrowdale::services::task_queue
