#pragma once
// The scan of one watched directory: walk it, hand every supported media file to the importer,
// optionally drop the records of files that are gone, refresh the directory's counts in
// `watch_directories`, and log a summary.  Each file is imported once per content: a second scan
// of an unchanged directory finds every file as a duplicate and writes no image.
//
// A recorded file whose time and size still match costs one stat in its open folder and nothing
// more; what the directory database records of a folder is read in one query, ahead of the walk
// where it can be. New and changed files are read on the scan's read-ahead threads and recorded by
// the scan's own thread in walk order (services/task_queue/scan_imports.hpp): the answers, rows,
// events and refusals are those of a scan that imports one file after the other.
//
// Clean-up never trusts an empty walk: when the walk found no file at all while the database
// still records files as available (a drive unplugged under its mount folder, a folder emptied by
// a failing share), the clean-up is skipped with a Warn line; the importer's file tracker itself
// drops a record only for a file that is really gone.

#include <cstddef>
#include <cstdint>
#include <optional>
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
    // Threads that read ahead of the walk and of the one thread that records the files (0: the
    // scan's thread reads everything itself); unset: scan_reader_count().
    std::optional<std::size_t> readers;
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
