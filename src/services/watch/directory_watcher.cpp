/*
 * Starts the live watching of the enabled directories and the work that goes with it. The service
 * function builds a watcher, publishes it in a slot that takes only the first, and posts the start
 * job to the blocking pool. That job loads the directories, puts a hub watch on each, registers
 * parent folders for polling, queues scans and last fills in missing image counts. Each watch
 * passes its events to the handler together with a state object built here. The watch entries, the
 * parent registry and the slot are shared, each under its own mutex.
 */
#include "services/watch/directory_watcher.hpp"

#include "services/import/root_containment.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "db/directory_counts.hpp"
#include "db/directory_db.hpp"
#include "services/watch/arrivals.hpp"
#include "services/watch/log_target.hpp"
#include "services/watch/parent_polling.hpp"
#include "services/watch/watch_events.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services {
namespace {

constexpr int kScanPriority = 300;

// "1.234ms": the elapsed time in the largest unit that keeps it at 1 or more.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
    double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    // Units are tried from the largest down: 2500000 ns is below 1e9 but not below 1e6, so it
    // prints as 2.500ms.
    if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.3f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.3f}µs", ns / 1e3);
    return fmt::format("{}ns", ns);
}

// The parent folders of one library: the enabled children's `parent_path` values.
std::expected<void, std::string> load_parents_of(const db::LibraryRef& library,
                                                 std::vector<std::pair<std::string, ParentDirectory>>& out) {
    auto conn = library->pool.get();
    if (!conn) return std::unexpected(fmt::format("DB error for library '{}': {}", library->name, conn.error()));
    using Parent = std::pair<std::string, ParentDirectory>;
    // GROUP BY gives one row per parent folder, however many enabled children name it; the three
    // flags are read from one of those children's rows.
    auto rows = db::query_all(conn->get(),
                              "SELECT parent_path, recursive, auto_tag, auto_age_detect\n"
                              "FROM watch_directories\n"
                              "WHERE parent_path IS NOT NULL AND enabled = 1\n"
                              "GROUP BY parent_path",
                              [&](db::Statement& st) -> std::optional<Parent> {
                                  if (st.column_is_null(0)) return std::nullopt;
                                  return Parent{st.column_string(0),
                                                ParentDirectory{library, st.column_int64(1) != 0,
                                                                st.column_int64(2) != 0, st.column_int64(3) != 0}};
                              });
    if (!rows) return std::unexpected(fmt::format("Query error: {}", rows.error()));
    for (auto& row : *rows)
        if (row) out.push_back(std::move(*row));
    return {};
}

void register_stored_parents(DirectoryWatcher& watcher) {
    // Everything is read before the registry's mutex is taken, so no query runs under it. A
    // library that fails to load ends the function with nothing registered, not even the parents
    // already found.
    std::vector<std::pair<std::string, ParentDirectory>> found;
    for (const auto& library : watcher.context()->libraries->all_libraries()) {
        if (auto loaded = load_parents_of(library, found); !loaded) {
            util::log::error(kLogTarget, "[Watcher] Failed to load parent directories: {}", loaded.error());
            return;
        }
    }
    if (found.empty()) return;
    util::log::info(kLogTarget, "[Watcher] Registering {} parent directories for polling", found.size());
    auto& parents = *watcher.parents();
    std::lock_guard lock(parents.mutex);
    // A path that is already registered, or found in two libraries, keeps one entry: the one
    // written last.
    for (auto& [path, parent] : found) parents.entries.insert_or_assign(std::move(path), std::move(parent));
}

void refresh_counts_of(const WatchTarget& target) {
    // One pooled connection at a time: each goes back before the next is waited for.
    {
        auto conn = target.library->pool.get();
        if (!conn) return;
        // A stored count other than 0 ends the work here: 1200 is taken as it stands, while 0,
        // NULL, a missing row or a failed query goes on to a real count.
        auto counted = db::query_one(
            conn->get(), "SELECT COALESCE(image_count, 0) FROM watch_directories WHERE id = ?1",
            [](db::Statement& st) { return st.column_int64(0); }, target.id);
        if (counted && counted->value_or(0) != 0) return;
    }
    auto pool = db::get_directory_db(target.library->directory_dbs, target.id);
    if (!pool) return;
    // Declared outside the block so that the result outlives the directory's connection, which
    // goes back before the main database is asked for one. It starts as an error, not as a count
    // of nothing.
    db::Result<db::DirectoryCounts> counts = std::unexpected(std::string());
    {
        auto dir = pool->get();
        if (!dir) return;
        counts = db::count_directory(dir->get());
    }
    if (!counts) return;
    auto conn = target.library->pool.get();
    if (conn) (void)db::store_directory_counts(conn->get(), target.id, *counts);
}

}  // namespace

std::size_t WatchKeyHash::operator()(const WatchKey& key) const {
    // Directory ids come from each library's own table, so two libraries can both have a directory
    // 1; mixing in the uuid's hash tells such keys apart.
    std::size_t h = std::hash<std::string>{}(key.library_uuid);
    return h ^ (std::hash<std::int64_t>{}(key.directory_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::shared_ptr<DirectoryWatcher> DirectoryWatcher::create(std::shared_ptr<const WatcherContext> context) {
    std::shared_ptr<DirectoryWatcher> watcher(new DirectoryWatcher());
    // A hub that cannot be created does not fail the watcher: `hub_` stays empty, the error text
    // is kept for watch_directory to return, and polling and startup scans are still set going.
    auto hub = InotifyHub::create(HubOptions{context->timings.move_pairing});
    if (hub) {
        watcher->hub_ = std::move(*hub);
    } else {
        watcher->hub_error_ = hub.error();
    }
    // Moved from only now, after the hub's options have read their timing from it.
    watcher->context_ = std::move(context);
    watcher->watches_ = std::make_shared<WatchMap>();
    watcher->parents_ = std::make_shared<ParentRegistry>();
    watcher->polling_ = make_parent_polling();
    return watcher;
}

DirectoryWatcher::~DirectoryWatcher() {
    // A watcher that lost the slot has been stopped once already, so every step of stop() must
    // bear a second call.
    stop();
    // The entries' watches refer to the hub; they go first.
    std::lock_guard lock(watches_->mutex);
    watches_->entries.clear();
}

void DirectoryWatcher::stop() {
    stop_parent_polling(*polling_);
    // The hub stops before the arrivals because files are noted there from its event thread. It is
    // null when its creation failed.
    if (hub_) hub_->stop();
    if (context_->arrivals) context_->arrivals->stop();
}

// The test and the store share one lock, so of two services starting at once just one gets true;
// the other has to stop the watcher it built.
bool WatcherSlot::publish(std::shared_ptr<DirectoryWatcher> watcher) {
    std::lock_guard lock(mutex_);
    if (watcher_) return false;
    watcher_ = std::move(watcher);
    return true;
}

std::shared_ptr<DirectoryWatcher> WatcherSlot::get() const {
    std::lock_guard lock(mutex_);
    return watcher_;
}

void start_directory_watcher_service(std::shared_ptr<const WatcherContext> context, WatcherSlot& slot) {
    auto watcher = DirectoryWatcher::create(std::move(context));
    if (!slot.publish(watcher)) {
        watcher->stop();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    watcher->start_job_ = done->get_future().share();
    // Loading and watching block on databases and the file system, so they run on the pool while
    // the caller returns at once. The captured pointer keeps the watcher alive meanwhile. A failed
    // load is a plain return, so the promise is fulfilled then too: it means finished, not
    // succeeded.
    boost::asio::post(util::blocking_pool(), [watcher, done] {
        start_directory_watchers(watcher);
        done->set_value();
    });
}

void start_directory_watchers(const std::shared_ptr<DirectoryWatcher>& watcher) {
    const WatcherContext& context = *watcher->context();
    auto targets = load_watch_directories(context);
    if (!targets) {
        util::log::error(kLogTarget, "[Watcher] Failed to load directories: {}", targets.error());
        return;
    }
    util::log::info(kLogTarget, "[Watcher] Starting watches for {} directories", targets->size());
    // Watches come before the scans: a file that lands after a scan has passed its place still
    // raises an event, whereas with the scan first, one landing before the watch was set would be
    // seen by neither. A directory that cannot be watched is logged and the rest go on.
    for (const auto& target : *targets) {
        if (auto watched = watch_directory(*watcher, target.id, target.path, target.recursive, target.library);
            !watched) {
            util::log::error(kLogTarget, "[Watcher] Failed to watch directory {} ({}): {}", target.id, target.path,
                             watched.error());
        }
    }
    register_stored_parents(*watcher);
    start_parent_polling(watcher);
    // This goes over the full list, so a directory whose watch failed above still gets its scan if
    // the folder is there.
    for (const auto& target : *targets) queue_startup_reconciliation(context, target);
    // Last, so the scans are queued without waiting for it; nothing waits for the start job.
    refresh_directory_counts(*targets);
}

// All or nothing: one library that cannot be read discards the targets gathered so far, and the
// start job then sets no watch at all. A row without a path is only skipped.
std::expected<std::vector<WatchTarget>, std::string> load_watch_directories(const WatcherContext& context) {
    std::vector<WatchTarget> targets;
    for (const auto& library : context.libraries->all_libraries()) {
        auto conn = library->pool.get();
        if (!conn) return std::unexpected(fmt::format("DB error for library '{}': {}", library->name, conn.error()));
        auto rows = db::query_all(
            conn->get(), "SELECT id, path, recursive FROM watch_directories WHERE enabled = 1",
            [&](db::Statement& st) -> std::optional<WatchTarget> {
                if (st.column_is_null(1)) return std::nullopt;
                return WatchTarget{st.column_string(1), st.column_int64(0), st.column_int64(2) != 0, library};
            });
        if (!rows) return std::unexpected(fmt::format("Query error: {}", rows.error()));
        for (auto& row : *rows)
            if (row) targets.push_back(std::move(*row));
    }
    return targets;
}

std::expected<void, std::string> watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path,
                                                 bool recursive, const db::LibraryRef& library) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("Directory does not exist: {}", path));
    InotifyHub* hub = watcher.hub();
    if (!hub) return std::unexpected(fmt::format("Failed to create watcher: {}", watcher.hub_error()));

    // The state must be complete before hub->watch below, since events may reach the handler on
    // the hub's thread from then on. The handler holds it through a pointer to const and shares
    // its ownership.
    auto state = std::make_shared<WatchHandlerState>();
    state->context = watcher.context();
    state->library = library;
    state->directory_id = id;
    state->root = path;
    state->canonical_root = canonical_root(path).value_or(std::string());
    state->root_device = static_cast<std::uint64_t>(st.st_dev);
    state->root_is_directory = S_ISDIR(st.st_mode);
    state->recursive = recursive;
    std::shared_ptr<const WatchHandlerState> handler_state = state;
    auto watch = hub->watch(path, recursive,
                            [handler_state](const FsEvent& event) { watch_event_handler(handler_state, event); });
    if (!watch) return std::unexpected(fmt::format("Failed to start watching: {}", watch.error()));

    {
        auto& watches = *watcher.watches();
        std::lock_guard lock(watches.mutex);
        // Keyed by library and id, so watching the same directory again replaces its entry. The
        // new watch is already running by then, and if it could not be set the function has
        // returned with the earlier entry untouched.
        watches.entries.insert_or_assign(
            WatchKey{library->uuid, id},
            WatchEntry{std::move(*watch), path, library, recursive, state->root_device, WatchLife(state->ended)});
    }
    util::log::info(kLogTarget, "[Watcher] Watching directory {} ({}) [{}]", id, path, recursive ? "recursive" : "flat");
    return {};
}

void refresh_directory_counts(const std::vector<WatchTarget>& targets) {
    for (const auto& target : targets) refresh_counts_of(target);
}

// The library's uuid goes along because a directory id is unique only within its library.
nlohmann::json reconciliation_payload(const WatchTarget& target) {
    return nlohmann::json{{"clean_deleted", true},        {"directory_id", target.id},
                          {"directory_path", target.path}, {"fast_import", true},
                          {"library_id", target.library->uuid}, {"recursive", target.recursive}};
}

void queue_startup_reconciliation(const WatcherContext& context, const WatchTarget& target) {
    auto started = std::chrono::steady_clock::now();
    struct stat st {};
    // A folder that is absent, such as one on an unmounted drive, gets no scan, so none that asks
    // for `clean_deleted` is queued against a missing root.
    if (::stat(target.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!context.enqueue_task) {
        util::log::error(kLogTarget, "[Watcher] Failed to queue startup reconciliation for directory {}: {}", target.id,
                         "the task queue is not available");
        return;
    }
    auto queued = context.enqueue_task("scan_directory", reconciliation_payload(target), kScanPriority);
    // Three outcomes: an error, true for a task newly queued, and false when the same scan was
    // queued already, which is no failure and is logged for debugging only.
    if (!queued) {
        util::log::error(kLogTarget, "[Watcher] Failed to queue startup reconciliation for directory {}: {}", target.id,
                         queued.error());
    } else if (*queued) {
        util::log::info(kLogTarget, "[Watcher] Queued startup reconciliation for directory {} in {}", target.id,
                        elapsed_text(std::chrono::steady_clock::now() - started));
    } else {
        util::log::debug(kLogTarget, "[Watcher] Startup reconciliation already queued for directory {}", target.id);
    }
}

}  // namespace mirrowdale::services
