#pragma once
// Moving a media file without ever overwriting another one.
//
// Within one file system the move is a rename that refuses an existing target atomically
// (renameat2 with RENAME_NOREPLACE), so a file that appears at the target between a check and the
// move is never replaced. Across file systems the content is copied into a target created
// exclusively, synced to disk together with its folder, and only then is the source unlinked; a
// failed copy removes its own partial target, so no byte of the source is lost either way.

#include <expected>
#include <filesystem>
#include <string>

namespace mirrowdale::services::editing {

enum class MoveFailure {
    TargetExists,  // something already stands at the target
    Copy,          // the cross-file-system copy failed (its partial target is removed)
    RemoveSource,  // the copy is complete but the source could not be unlinked (the copy is removed)
};

struct MoveError {
    MoveFailure failure;
    std::string text;  // the system's error text
};

std::expected<void, MoveError> move_without_overwrite(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// RENAME_EXCHANGE of two existing names.
std::expected<void, std::string> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// A byte copy into a new file created exclusively with `mode`, synced before it is closed.
std::expected<void, std::string> copy_file_exclusive(const std::filesystem::path& source,
                                                     const std::filesystem::path& target, unsigned mode);

// Unlinks a recorded media file when it is a regular file whose folder, resolved, lies inside
// `root`: a record that names a path elsewhere, a symbolic link or a folder is left alone. The
// name is examined and removed relative to the opened folder, so a link put in its place after
// the check is never followed.
void remove_media_file_inside(const std::filesystem::path& root, const std::string& recorded);

}  // namespace mirrowdale::services::editing
