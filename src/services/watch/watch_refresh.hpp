#pragma once
// Keeping the live watches in step with the rows of `watch_directories` as users add, change,
// move, disable and delete watched directories. The watched-directory routes call these after
// testing that the watcher slot is filled.
//
// What they promise: watches are addressed by library uuid and directory id, so a change in one
// library never touches the watch of the same id in another; a refresh compares ids and recursive
// flags only (a moved directory is its caller's unwatch and watch), re-adds a watch whose root went
// away once its row is still wanted, and changes nothing when the rows cannot be loaded. The
// `watches` lock is held across the comparison, never while watches are created.

#include <cstdint>
#include <string>

#include "db/library.hpp"
#include "services/watch/directory_watcher.hpp"

namespace mirrowdale::services {

// Removes watches of rows that are gone or disabled, re-adds those whose recursive flag changed or
// whose root had disappeared, and adds enabled rows without a live watch.
void refresh_watches(DirectoryWatcher& watcher);

// Watches again every directory whose root came back: one without a live watch (its root was gone
// or its drive unplugged), or one watched on a bare mount point that its drive now covers (the
// root's device changed since the watch began). A root is taken as back only when it is there
// and its directory does not count as offline; each re-armed directory also gets a scan, which
// brings its records in line with what the drive holds. Blocking; called by the polling pass.
void rearm_returned_roots(DirectoryWatcher& watcher);

// Removes the watch of one directory; nothing happens for a directory without one.
void unwatch_directory(WatchMap& watches, const WatchKey& key);

// Adds or replaces the watch of one directory; a failure is logged, not answered.
void try_watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path, bool recursive,
                         const db::LibraryRef& library);

}  // namespace mirrowdale::services
