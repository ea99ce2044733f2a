#pragma once
// What the user removed from a parent folder stays removed: a child directory deleted on its own
// is remembered on its parent, so the parent's polling does not add the folder back. Adding the
// folder again by hand (as a directory, or the parent folder as a whole) clears the memory.
//
// The memory is a small JSON file beside the library's directory databases,
// `directories/removed_subfolders.json`: parent folder path to the child paths removed from it,
// replaced atomically at every change. A file that cannot be read counts as an empty memory;
// writes that fail are logged at Warn and change nothing else.

#include <string>

#include "db/library.hpp"

namespace mirrowdale::services {

void remember_removed_subfolder(const db::Library& library, const std::string& parent, const std::string& child);

// Forgets the child under every parent.
void forget_removed_subfolder(const db::Library& library, const std::string& child);

// Forgets everything removed from the parent.
void forget_parent_removals(const db::Library& library, const std::string& parent);

bool is_removed_subfolder(const db::Library& library, const std::string& parent, const std::string& child);

}  // namespace mirrowdale::services
