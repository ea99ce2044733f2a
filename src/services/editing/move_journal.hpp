#pragma once
// The record a batch move keeps for one image while its files are in flight, and the start-up
// sweep that settles a move the process did not live to complete.
//
// Before each file of the image is moved, the move writes one small JSON file into the library's
// `moves_in_progress` folder (written whole under a temporary name, synced, then renamed) naming
// the database that holds the image's rows, the image, and every file it has moved or is about to
// move, each with its old and new path. Once the rows name the new places (or every file is back)
// the record goes. At start-up, before any watcher looks at the files, every record left over is
// settled from the rows and the disk:
//   - the rows no longer name the file's old path: the rows followed it, nothing is left to do;
//   - the rows still name the old path and the target's rows name the new one (the carry into
//     another directory database ended between its two steps): the carry is finished;
//   - the rows still name the old path, and nothing else does: the file is put back there (or,
//     when a copy across file systems was cut short and the old file is still whole, the copy is
//     removed),
// so an image never has its file at one place and its rows, with the user's marks, at another.
// A record that cannot be settled (its drive is away, its database cannot be read) stays for the
// next start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::services::editing {

struct MoveIntent {
    std::optional<std::int64_t> directory_id;  // the directory database with the rows; none: the main one
    std::int64_t image_id = 0;
    std::vector<std::pair<std::string, std::string>> files;  // (old path, new path)
    // The directory whose database the rows are carried into; none when they follow in place.
    std::optional<std::int64_t> to_directory;
};

std::filesystem::path move_journal_folder(const db::Library& library);

// Writes the record durably, as a new record or in place of `replacing`; answers its path.
std::expected<std::filesystem::path, std::string> record_move_intent(const db::Library& library,
                                                                     const MoveIntent& intent,
                                                                     const std::filesystem::path& replacing = {});
void forget_move_intent(const std::filesystem::path& record);

struct MoveSweepSummary {
    int records = 0;
    int put_back = 0;  // files returned to their old path
    int kept = 0;      // records left for the next start-up
};

// Settles every record of the library (blocking). Never fails; trouble is logged.
MoveSweepSummary sweep_interrupted_moves(const db::Library& library);

}  // namespace mirrowdale::services::editing
