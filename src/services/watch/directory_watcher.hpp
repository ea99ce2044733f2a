#pragma once
// The directory watcher service: one file-system watch on every enabled watched directory of every
// open library while the program runs, so that files created, changed, moved or removed there are
// picked up without a scan. At start it also queues one reconciliation scan per directory, fills
// in per-directory counts that were never computed, registers the parent folders whose subfolders
// are polled for new directories, and starts that polling.
//
// What it promises:
// - All watches share one inotify instance and one event thread (services/inotify_hub), so the
//   number of watched directories is bounded by the kernel's watch count, not by its 128
//   instances per user.
// - Watches are keyed by library uuid and directory id: each library numbers its directories
//   itself, so directory 1 of two libraries is two watches.
// - The `watches` and `parents` locks are never held together, and never across file-system or
//   database work, except that a refresh holds `watches` across its comparison.
// - `stop` ends the event thread and the parent polling; tasks already spawned run to their end.
//
// The service does not reach the application state directly: `WatcherContext` carries what it
// uses (the library registry, the event bus, the async executor, the task queue's enqueue and the
// shell's asset grant), so the shell builds it from its state and tests from real parts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/events/events.hpp"
#include "services/watch/inotify_hub.hpp"
#include "services/watch/path_claims.hpp"

namespace mirrowdale::services {

// One watched directory among all open libraries.
struct WatchKey {
    std::string library_uuid;
    std::int64_t directory_id = 0;
    bool operator==(const WatchKey&) const = default;
};

struct WatchKeyHash {
    std::size_t operator()(const WatchKey& key) const;
};

// The waits of the watcher. The defaults are the product's; tests shorten them.
struct WatcherTimings {
    std::chrono::milliseconds settle{1000};           // a complete file's size and time held still
    std::chrono::milliseconds recheck{2000};          // between looks at a file still being written
    std::chrono::milliseconds give_up{600000};        // then the next scan takes the file in
    std::chrono::milliseconds busy_retry_step{500};   // times the attempt number, after a busy failure
    std::chrono::milliseconds parent_poll{30000};     // between passes over the parent folders
    std::chrono::milliseconds move_pairing{200};      // for the two halves of a rename
};

// The task queue's enqueue: the new task's id, nothing when an equal task already waits, or an
// error text. The payload is written with sorted keys; one that names an `image_id` is equal to a
// waiting or running task of the same type for the same image.
using EnqueueTask = std::function<std::expected<std::optional<std::int64_t>, std::string>(
    std::string_view task_type, const nlohmann::json& payload, int priority)>;

// The shell's grant of recursive read access to a folder for the webview; it logs its own
// outcome. Empty while there is no webview (tests, headless runs).
using AllowAssetPath = std::function<void(const std::string& path)>;

class Arrivals;
std::shared_ptr<Arrivals> make_arrivals();

struct WatcherContext {
    std::shared_ptr<db::LibraryRegistry> libraries;
    std::shared_ptr<EventBus> events;
    // The async runtime that runs the watcher's tasks and the parent polling.
    boost::asio::any_io_executor executor;
    EnqueueTask enqueue_task;
    AllowAssetPath allow_asset_path;
    WatcherTimings timings;
    // The watcher's detached tasks that have not ended yet; shutdown and tests wait on it.
    std::shared_ptr<std::atomic<std::size_t>> tasks_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // Paths the program's own operations are moving; the event handler leaves them alone.
    std::shared_ptr<PathClaims> claims = std::make_shared<PathClaims>();
    // Files waiting until they are complete (services/watch/arrivals).
    std::shared_ptr<Arrivals> arrivals = make_arrivals();
    // Called on the watcher's lane before each batch of arrived files is imported; empty in the
    // product. Tests hold the imports with it to see what answers while imports wait.
    std::function<void()> before_import;
};

// Held by a live watch: when the watch goes (removed or replaced), its handler state is marked
// ended, so files still waiting for it are let go.
class WatchLife {
public:
    WatchLife() = default;
    explicit WatchLife(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
    WatchLife(WatchLife&&) noexcept = default;
    WatchLife& operator=(WatchLife&& other) noexcept {
        end();
        ended_ = std::move(other.ended_);
        return *this;
    }
    ~WatchLife() { end(); }

private:
    void end() {
        if (ended_) ended_->store(true);
    }
    std::shared_ptr<std::atomic<bool>> ended_;
};

// One live watch.
struct WatchEntry {
    std::unique_ptr<HubWatch> watcher;
    std::string path;  // as stored in the row's `path`
    db::LibraryRef library;
    bool recursive = false;
    std::uint64_t root_device = 0;  // the root's device when the watch began
    WatchLife life;
};

struct WatchMap {
    std::mutex mutex;
    std::unordered_map<WatchKey, WatchEntry, WatchKeyHash> entries;
};

// One registered parent folder; its subfolders become watched directories with these flags.
struct ParentDirectory {
    db::LibraryRef library;
    bool recursive = true;
    bool auto_tag = true;
    bool auto_age_detect = false;
};

// Parent folder path (byte for byte as registered) to its entry, and how many subfolders of each
// a polling pass is looking at or adding right now (see `ParentAddClaim`).
struct ParentRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, ParentDirectory> entries;
    std::unordered_map<std::string, std::size_t> adding;
};

// One enabled directory to watch.
struct WatchTarget {
    std::string path;
    std::int64_t id = 0;
    bool recursive = true;
    db::LibraryRef library;
};

struct ParentPolling;
class WatcherSlot;

class DirectoryWatcher {
public:
    // A service with empty maps. When the inotify instance cannot be opened, every watch fails
    // with "Failed to create watcher: {}".
    static std::shared_ptr<DirectoryWatcher> create(std::shared_ptr<const WatcherContext> context);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    const std::shared_ptr<const WatcherContext>& context() const { return context_; }
    const std::shared_ptr<WatchMap>& watches() const { return watches_; }
    const std::shared_ptr<ParentRegistry>& parents() const { return parents_; }
    const std::shared_ptr<ParentPolling>& polling() const { return polling_; }
    // Null when the inotify instance could not be opened (`hub_error` says why).
    InotifyHub* hub() const { return hub_.get(); }
    const std::string& hub_error() const { return hub_error_; }

    // A claim of paths an operation of the program is about to move, rename, replace or delete:
    // the watches leave their events to it until it is released.
    PathClaim claim_paths() const { return PathClaim(context_->claims, hub_); }

    // Ends the event thread and the parent polling. Idempotent.
    void stop();

    // Becomes ready when the start job handed to the blocking pool has ended; invalid when the
    // service was not started that way.
    const std::shared_future<void>& start_job() const { return start_job_; }

private:
    DirectoryWatcher() = default;
    std::shared_ptr<const WatcherContext> context_;
    std::shared_ptr<InotifyHub> hub_;
    std::string hub_error_;
    std::shared_ptr<WatchMap> watches_;
    std::shared_ptr<ParentRegistry> parents_;
    std::shared_ptr<ParentPolling> polling_;
    std::shared_future<void> start_job_;
    friend void start_directory_watcher_service(std::shared_ptr<const WatcherContext>, WatcherSlot&);
};

// The set-once slot of the application state: empty until the start-up job publishes the service,
// never emptied afterwards. Callers skip their watch operation while it is empty.
class WatcherSlot {
public:
    // False, keeping the stored service, when one was published already.
    bool publish(std::shared_ptr<DirectoryWatcher> watcher);
    std::shared_ptr<DirectoryWatcher> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<DirectoryWatcher> watcher_;
};

// Builds the service, publishes it into `slot` and hands its start job to the blocking pool
// without waiting. When the slot is filled already the new service is dropped and nothing starts.
void start_directory_watcher_service(std::shared_ptr<const WatcherContext> context, WatcherSlot& slot);

// The start job: watches every enabled directory, registers the parent folders, starts the parent
// polling, queues one start-up scan per existing directory and then refreshes the counts that were
// never computed. Blocking.
void start_directory_watchers(const std::shared_ptr<DirectoryWatcher>& watcher);

// Every enabled directory of every open library, the primary's first. Errors:
// "DB error for library '{}': {}" and "Query error: {}"; one failing library fails the load.
std::expected<std::vector<WatchTarget>, std::string> load_watch_directories(const WatcherContext& context);

// Watches one directory, replacing a watch of the same library and id. Errors:
// "Directory does not exist: {}", "Failed to create watcher: {}", "Failed to start watching: {}".
std::expected<void, std::string> watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path,
                                                 bool recursive, const db::LibraryRef& library);

// Recounts the images, tagged images and favourites of each directory whose stored image count is
// 0 or unreadable. Blocking; logs nothing.
void refresh_directory_counts(const std::vector<WatchTarget>& targets);

// Queues the start-up scan of one directory when its path is an existing folder.
void queue_startup_reconciliation(const WatcherContext& context, const WatchTarget& target);

// The scan payload of a whole directory: clean_deleted, directory_id, directory_path,
// fast_import, library_id, recursive.
nlohmann::json reconciliation_payload(const WatchTarget& target);

}  // namespace mirrowdale::services
