#pragma once
// The record an adjustment keeps while its files are in flight, and the start-up sweep that
// finishes or undoes an adjustment the process did not live to complete.
//
// Before the first hidden file beside the image is made, the adjustment writes one small JSON file
// into the library's `adjustments_in_progress` folder (written whole under a temporary name,
// synced, then renamed) naming the image, its directory, its content hash and the hidden files it
// is about to make; once the new content is known, the record is written again with it and the
// backup's name. A finished adjustment, failed or not, removes it. At start-up every record left over
// is settled from what is on disk and in the directory database, so no edit stays half applied:
//   - the image still holds the old content: the backup and temporaries are removed;
//   - the image holds the new content and the row says so (the commit landed): the backup goes;
//   - the image holds the new content but the row still has the old hash (the process ended
//     between the swap and the commit): the old content is swapped back from the backup; without
//     a sound backup, the row is re-hashed to describe the new file instead;
//   - anything else (a file changed from outside meanwhile): that file is left alone, and the
//     backup stays where it is unless the image path is empty, when it is put back there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "db/library.hpp"

namespace mirrowdale::services::editing {

struct AdjustmentIntent {
    std::int64_t directory_id = 0;
    std::int64_t image_id = 0;
    std::filesystem::path image_path;
    std::filesystem::path backup_path;
    std::filesystem::path temp_path;
    std::filesystem::path temp_thumbnail_path;
    std::string old_hash;
    std::string new_hash;
};

std::filesystem::path adjustment_journal_folder(const db::Library& library);

// Writes the record durably, as a new record or in place of `replacing`; answers its path.
std::expected<std::filesystem::path, std::string> record_adjustment_intent(const db::Library& library,
                                                                           const AdjustmentIntent& intent,
                                                                           const std::filesystem::path& replacing = {});

// Whether a record names the image: an adjustment of it is under way.
bool adjustment_in_progress(const db::Library& library, std::int64_t directory_id, std::int64_t image_id);
void forget_adjustment_intent(const std::filesystem::path& record);

// Whether a record names `path` as one of the hidden files of its adjustment.
bool adjustment_file_in_flight(const db::Library& library, const std::filesystem::path& path);

// What the sweep did with one record.
enum class SweepOutcome { CleanedBeforeSwap, KeptCommitted, RestoredOriginal, RehashedRow, LeftExternal };

struct SweepSummary {
    int records = 0;
    int restored = 0;
    int rehashed = 0;
};

// Settles every record of the library (blocking). Never fails; trouble is logged.
SweepSummary sweep_interrupted_adjustments(const db::Library& library);

}  // namespace mirrowdale::services::editing
