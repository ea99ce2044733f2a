#pragma once
// Parent folders: a folder of folders added at once, each subfolder a watched directory of its own
// with `parent_path` set. Polling keeps such a parent complete while the program runs: every pass
// lists each registered parent, and every immediate subfolder that no open library knows yet
// becomes a new watched directory with its own database, a scan task, a watch, asset access for
// the webview and a "directory_added" event.
//
// What it promises:
// - Only a subfolder whose canonical path lies below the parent's canonical path is added, under
//   that canonical path: a symbolic link in the parent that leads out of it (or back up to it)
//   never makes a watched directory of a folder the user did not put there.
// - A new subfolder is never more visible than its siblings: `family_safe`, `lan_visible` and
//   `public_access` take the most restrictive value among the parent's existing children in its
//   library (the table's defaults when it has none). The three inherited flags come from the
//   registration.
// - The registry lock is held only for an insert, a removal, a claim or the snapshot of a pass,
//   never across file-system or database work; passes never overlap; failures never end the
//   polling.
// - A parent being removed gains no child behind the removal's back: a pass looks at and adds
//   each subfolder under a claim on its parent, taken only while the parent is registered, and
//   `retire_parent_directory` unregisters the parent and waits until no claim on it is left.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "services/watch/directory_watcher.hpp"

namespace mirrowdale::services {

// The polling task's control: made with the service, stopped with it.
std::shared_ptr<ParentPolling> make_parent_polling();
void stop_parent_polling(ParentPolling& polling);

void register_parent_directory(ParentRegistry& parents, const std::string& path, bool recursive, bool auto_tag,
                               bool auto_age_detect, db::LibraryRef library);
void unregister_parent_directory(ParentRegistry& parents, const std::string& path);

// Unregisters the parent and waits (on the caller's executor, holding no thread) until no pass
// is looking at or adding a subfolder of it: every child a pass added is in the database by then,
// and no pass adds another.
boost::asio::awaitable<void> retire_parent_directory(std::shared_ptr<ParentRegistry> parents, std::string path);

// A pass's hold on one registered parent while it looks at a subfolder and adds it.
class ParentAddClaim {
public:
    // Empty when the parent is not registered (any more).
    static std::optional<ParentAddClaim> take(const std::shared_ptr<ParentRegistry>& parents, const std::string& path);
    ParentAddClaim(ParentAddClaim&& other) noexcept;
    ParentAddClaim& operator=(ParentAddClaim&&) = delete;
    ParentAddClaim(const ParentAddClaim&) = delete;
    ParentAddClaim& operator=(const ParentAddClaim&) = delete;
    ~ParentAddClaim();

private:
    ParentAddClaim(std::shared_ptr<ParentRegistry> parents, std::string path);
    std::shared_ptr<ParentRegistry> parents_;
    std::string path_;
};

// Spawns the polling task on the context's executor; it ends when the service stops or goes, after
// the pass it may be in (it counts among the context's tasks in flight).
void start_parent_polling(const std::shared_ptr<DirectoryWatcher>& watcher);

// One pass over a snapshot of the registry.
boost::asio::awaitable<void> poll_parents_once(std::shared_ptr<DirectoryWatcher> watcher);

// The folder that discarded media go to; a parent's subfolder of this name is never watched.
inline constexpr std::string_view kDumpsterFolder = "dumpster";

// An immediate subfolder of a parent folder worth a look.
struct Subfolder {
    std::string path;  // canonical, as text
    std::string name;  // the name as listed, or "Unknown" when it is not valid UTF-8
};

// The subfolders of `parent` (symbolic links followed) whose canonical paths lie below the
// parent's canonical path, in listing order, without a dumpster. A parent that cannot be read lists none. Blocking.
std::vector<Subfolder> list_parent_subfolders(const std::string& parent);

// True when any open library has a watched directory (enabled or not) with exactly this path.
bool is_known_directory_path(const WatcherContext& context, const std::string& path);

// Inserts the watched directory, prepares its database and queues its scan; answers the new id.
std::expected<std::int64_t, std::string> auto_add_subdirectory(const WatcherContext& context, const std::string& path,
                                                               const std::string& name, const std::string& parent_path,
                                                               const db::LibraryRef& library, bool recursive,
                                                               bool auto_tag, bool auto_age_detect);

}  // namespace mirrowdale::services
