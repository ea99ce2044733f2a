#pragma once
// What a directory watch does with each file-system event: a media file that appears is imported
// into the directory's database in fast mode; a file that changes while not yet recorded is
// imported; a rename inside the tree moves the file's record to the new path, so the image keeps
// its tags, favourite and rating; a file that is removed or leaves the tree loses its record.
//
// The handler runs on the hub's event thread and only looks at each path briefly; everything else
// runs in detached tasks on the context's executor, with database and file work on the blocking
// pool. Imports wait for the file to settle and retry while the database is busy; a new image
// queues one completion task for its directory.
//
// What it promises about deletions: a record is dropped only when the file system says its file
// is really gone (no such file, or a path component that is no folder) and the watched root is
// still the folder it was when the watch began (same device). A root that is gone or unmounted, or
// a file that cannot be checked, keeps every record, with a Warn line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/library.hpp"
#include "services/watch/directory_watcher.hpp"
#include "services/watch/inotify_hub.hpp"

namespace mirrowdale::services {

// Fixed for the life of one watch.
struct WatchHandlerState {
    std::shared_ptr<const WatcherContext> context;
    db::LibraryRef library;
    std::int64_t directory_id = 0;
    std::string root;                // the watched path as stored
    std::string canonical_root;      // the root with its links resolved when the watch began
    std::uint64_t root_device = 0;   // the root's device when the watch began
    bool root_is_directory = true;
    bool recursive = true;
};

void watch_event_handler(const std::shared_ptr<const WatchHandlerState>& state, const FsEvent& event);

// A regular file (symbolic links followed), of a supported media type, with no path component
// named "dumpster". `path` is the file system's bytes.
bool is_import_candidate(const std::string& path);

// The same, and the file resolves inside the watched root (a link that leads out is refused).
bool is_import_candidate(const WatchHandlerState& state, const std::string& path);

enum class RemovalCheck {
    Gone,        // the file is really gone: its record may go
    StillThere,  // the path exists again (or still): keep the record
    RootAway,    // the watched root is gone, replaced or unmounted: keep everything
    Unknown,     // the file system would not say: keep the record
};

RemovalCheck check_removal(const WatchHandlerState& state, const std::string& path);

// True when the directory's database holds a file reference for exactly this path; any failure
// answers false. Blocking.
bool is_path_recorded(const db::Library& library, std::int64_t directory_id, const std::string& path);

// True when the file's size reads the same before and after `pause`. Blocking.
bool is_file_size_stable(const std::string& path, std::chrono::milliseconds pause);

// The settle wait, the stability test, up to three fast imports while the database is busy, and
// the completion task of a new image.
boost::asio::awaitable<void> import_with_retry(std::shared_ptr<const WatchHandlerState> state, std::string path);

// {"directory_id", "library_id"}: the payload of "complete_directory_imports".
nlohmann::json completion_payload(std::int64_t directory_id, const std::string& library_uuid);

}  // namespace mirrowdale::services
