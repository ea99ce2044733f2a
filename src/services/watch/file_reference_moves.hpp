#pragma once
// Moves of file references (rows of `image_files`) that follow a rename on disk, so the image
// behind them — its tags, favourite, rating and thumbnail — stays as it was. The watcher calls
// these when the two halves of a rename inside one watched tree have been paired.
//
// What they promise: each move is one transaction on the directory database; the image row is
// never dropped or re-created. A reference already standing at the target path (its file was
// replaced by the rename) is dropped first by the file tracker's rule, with its image when that
// was the image's last reference. Blocking.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::services {

enum class MoveOutcome {
    Moved,        // the reference now names the new path
    NotRecorded,  // nothing was recorded under the old path
};

// Errors: the directory database's opening error, "Connection pool error: {}", "Database error: {}".
std::expected<MoveOutcome, std::string> move_file_reference(const db::Library& library, std::int64_t directory_id,
                                                            const std::string& from, const std::string& to);

// Every reference below the folder `from` moves to the same place below `to`; answers how many.
std::expected<std::uint64_t, std::string> move_folder_references(const db::Library& library,
                                                                 std::int64_t directory_id, const std::string& from,
                                                                 const std::string& to);

// The recorded paths below the folder.
std::expected<std::vector<std::string>, std::string> references_below(const db::Library& library,
                                                                      std::int64_t directory_id,
                                                                      const std::string& folder);

}  // namespace mirrowdale::services
