#pragma once
// What a directory watch does with each file-system event: a media file that appears, or whose
// content changes, is imported into the directory's database in fast mode once it is complete
// (services/watch/arrivals); a rename inside the tree moves the file's record to the new path, so
// the image keeps its tags, favourite and rating; a file that is removed or leaves the tree loses
// its record.
//
// The handler runs on the hub's event thread and only looks at each path briefly; everything else
// runs in detached tasks on the context's executor, with database and file work on the watcher's
// own lane. A new or changed image queues one completion task for its directory.
//
// What it promises about deletions: a record is dropped only when the file system says its file
// is really gone (no such file, or a path component that is no folder) and the watched root is
// still the folder it was when the watch began (same device). A root that is gone or unmounted, or
// a file that cannot be checked, keeps every record, with a Warn line.

#include <atomic>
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
    // Set once the watch is removed or replaced: work still waiting for it lets go.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

void watch_event_handler(const std::shared_ptr<const WatchHandlerState>& state, const FsEvent& event);

// Runs `task` detached on the watch's executor, counted in the context's tasks in flight.
void spawn_watch_task(const std::shared_ptr<const WatchHandlerState>& state, boost::asio::awaitable<void> task);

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

// {"directory_id", "library_id"}: the payload of "complete_directory_imports".
nlohmann::json completion_payload(std::int64_t directory_id, const std::string& library_uuid);

}  // namespace mirrowdale::services
