#pragma once
// The hidden files adjustments write beside an image, ".mirrowdale-adjust-<pid>-<n>.mirrowdale-
// adjusting", when no adjustment will finish them. An adjustment writes its new picture under that
// name and renames it over the image; a process killed in between leaves the file behind. The
// start-up sweep removes those its journal names, but an adjustment killed before adjustments were
// journalled left one that nothing names, in the user's folder for good. A scan meets every file
// of a folder, so it hands each such name here.
//
// A temporary is removed unless its writer may still be at work: this process, another running
// instance of this program (the process of that id runs the same executable, or cannot be looked
// at), or an adjustment the journal names as in flight. Backups (".mirrowdale-backup-…") hold the
// user's picture and are never touched here: the scan passes over them (the start-up sweep removes
// the ones its journal names).

#include <filesystem>

#include "db/library.hpp"

namespace mirrowdale::services::editing {

// True when `path` is named as an adjustment's temporary (removed here when it is left over) or
// backup, so the scan passes over it; false for every other file. Blocking; logs what it removes.
bool pass_over_adjust_temporary(const db::Library& library, const std::filesystem::path& path);

}  // namespace mirrowdale::services::editing
