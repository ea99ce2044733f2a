/*
 * Finds new subfolders of the registered parent directories by listing them at an interval, and
 * turns each into a watched directory of the parent's library. A loop coroutine on its own strand
 * wakes on a timer, copies the registry and, for each subfolder, takes a claim, asks whether the
 * folder is known, then inserts its row, prepares its database, queues a scan and starts its
 * watch. File system and database work runs through `util::blocking`. The registry's mutex guards
 * both the entries and the claim counts; removing a parent erases the entry first, then waits for
 * its claims to drain.
 */
#include "services/watch/parent_polling.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/transaction.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/log_target.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "services/watch/watch_refresh.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace asio = boost::asio;

struct ParentPolling {
    std::mutex mutex;
    // Atomic because the loop reads it after each wait without taking the mutex.
    std::atomic<bool> stopped{false};
    // The timer of the running loop and the strand it runs on; a stop cancels it there.
    std::shared_ptr<asio::steady_timer> timer;
};

namespace {

constexpr int kParentScanPriority = 300;

struct Snapshot {
    std::string path;
    ParentDirectory entry;
};

// Copies the entries so that the registry's mutex is free while a pass awaits its work. A parent
// may therefore be removed or changed during a pass, which is why each add takes a claim first.
std::vector<Snapshot> snapshot(ParentRegistry& parents) {
    std::lock_guard lock(parents.mutex);
    std::vector<Snapshot> out;
    out.reserve(parents.entries.size());
    for (const auto& [path, entry] : parents.entries) out.push_back({path, entry});
    return out;
}

// Compares text only, so both paths must be canonical. With folder "/a/b", "/a/b/c" passes;
// "/a/bc/d" fails because the character at index 4 is 'c', not '/'; the folder itself fails on its
// length.
bool strictly_below(const std::string& path, const std::string& folder) {
    // The root already ends in its slash, so the general test would look for a second one at index
    // 1 and turn down "/x".
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The visibility of a new child: never more visible than any existing child of the parent.
struct Visibility {
    std::int64_t family_safe = 1;
    std::int64_t lan_visible = 1;
    std::int64_t public_access = 0;
};

// Takes the minimum of each flag over the parent's children: siblings with `lan_visible` 1, 0 and
// 1 give the new child 0.
std::expected<Visibility, std::string> sibling_visibility(db::Connection& conn, const std::string& parent_path) {
    TRY(found, db::query_one(
                   conn,
                   "SELECT MIN(family_safe), MIN(lan_visible), MIN(public_access) FROM watch_directories WHERE "
                   "parent_path = ?1",
                   [](db::Statement& st) -> std::optional<Visibility> {
                       // MIN over no rows still returns one row, filled with NULL. That is the
                       // parent's first child, which gets the defaults 1, 1 and 0.
                       if (st.column_is_null(0)) return std::nullopt;
                       return Visibility{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
                   },
                   parent_path));
    return found.value_or(std::nullopt).value_or(Visibility{});
}

// The siblings are read and the row inserted in one transaction, so the flags and the row that
// carries them belong together.
std::expected<std::int64_t, std::string> insert_subdirectory(db::Connection& conn, const std::string& path,
                                                             const std::string& name, const std::string& parent_path,
                                                             bool recursive, bool auto_tag, bool auto_age_detect) {
    TRY(tx, db::Transaction::begin(conn));
    TRY(visibility, sibling_visibility(conn, parent_path));
    TRY_OK(db::execute_bound(
        conn,
        "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, parent_path, "
        "created_at, family_safe, lan_visible, public_access)\n"
        "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        path, name, recursive, auto_tag, auto_age_detect, parent_path, util::now_rfc3339(), visibility.family_safe,
        visibility.lan_visible, visibility.public_access));
    // The row id belongs to the connection and is replaced by its next insert, so it is read at
    // once.
    std::int64_t id = conn.last_insert_rowid();
    TRY_OK(tx.commit());
    return id;
}

// `parent` and `sub` are references into the caller's data and must outlive this coroutine;
// `poll_parents_once` awaits it inside its loops, which keeps them alive. The work handed to
// `util::blocking` captures copies.
asio::awaitable<void> add_subfolder(std::shared_ptr<DirectoryWatcher> watcher, const Snapshot& parent,
                                    const Subfolder& sub) {
    auto context = watcher->context();
    util::log::info(kLogTarget, "[ParentWatcher] New subdirectory detected: {} (in {})", sub.name, parent.path);
    const ParentDirectory& entry = parent.entry;
    auto added_work = [context, parent, sub] {
        const ParentDirectory& e = parent.entry;
        return auto_add_subdirectory(*context, sub.path, sub.name, parent.path, e.library, e.recursive, e.auto_tag,
                                     e.auto_age_detect);
    };
    auto added = co_await util::blocking(std::move(added_work));
    // Two layers of result: the outer error means the work itself did not complete, the inner one
    // is the text from `auto_add_subdirectory`.
    if (!added) {
        util::log::error(kLogTarget, "[ParentWatcher] Task error: {}", added.error());
        co_return;
    }
    if (!*added) {
        util::log::error(kLogTarget, "[ParentWatcher] Failed to auto-add directory {}: {}", sub.path, added->error());
        co_return;
    }
    std::int64_t id = **added;
    util::log::info(kLogTarget, "[ParentWatcher] Auto-added directory {} as id {}", sub.path, id);
    if (context->allow_asset_path) context->allow_asset_path(sub.path);
    auto watched_work = [watcher, id, sub, recursive = entry.recursive, library = entry.library] {
            return watch_directory(*watcher, id, sub.path, recursive, library);
        };
    auto watched = co_await util::blocking(std::move(watched_work));
    std::optional<std::string> watch_error;
    if (!watched) watch_error = watched.error();
    else if (!*watched) watch_error = watched->error();
    // A failed watch is only logged. The row exists and its scan is queued by now, so the
    // directory is still announced below.
    if (watch_error) {
        util::log::error(kLogTarget, "[ParentWatcher] Failed to add file watcher for {}: {}", sub.path, *watch_error);
    }
    broadcast_event(context->events->library_events, "directory_added",
                    nlohmann::json{{"id", id}, {"name", sub.name}, {"path", sub.path}});
}

// Holds the watcher only weakly while it waits, so the loop does not keep it alive; `polling` is
// shared, so the stop flag can be read even after the watcher is gone.
asio::awaitable<void> parent_watcher_loop(std::weak_ptr<DirectoryWatcher> weak, std::shared_ptr<ParentPolling> polling,
                                          std::chrono::milliseconds period) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
        // The flag is checked and the timer published under one lock. A stop either comes first
        // and ends the loop here, or comes later and finds a timer to cancel.
        std::lock_guard lock(polling->mutex);
        if (polling->stopped) co_return;
        polling->timer = timer;
    }
    for (;;) {
        // The wait comes before the work, so the first pass runs one full period after the start.
        timer->expires_after(period);
        boost::system::error_code ec;
        // The redirected error keeps a cancelled wait from throwing. Expiry and cancellation both
        // go on to the flag check, which tells them apart.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (polling->stopped) co_return;
        auto watcher = weak.lock();
        if (!watcher) co_return;
        co_await poll_parents_once(watcher);
        // Roots whose drive came back are watched again in the same pass.
        auto rearm = [watcher] { rearm_returned_roots(*watcher); };
        (void)co_await util::blocking(std::move(rearm));
    }
}

}  // namespace

std::shared_ptr<ParentPolling> make_parent_polling() { return std::make_shared<ParentPolling>(); }

// Later calls return at the exchange. The posted handler holds its own reference to the timer, so
// the timer outlives the loop if need be.
void stop_parent_polling(ParentPolling& polling) {
    std::lock_guard lock(polling.mutex);
    if (polling.stopped.exchange(true)) return;
    if (auto timer = polling.timer) {
        // The timer belongs to the loop's strand: cancel it there.
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

// Registering a path again replaces its library and options. A pass already running keeps the
// values it copied.
void register_parent_directory(ParentRegistry& parents, const std::string& path, bool recursive, bool auto_tag,
                               bool auto_age_detect, db::LibraryRef library) {
    std::lock_guard lock(parents.mutex);
    parents.entries.insert_or_assign(path, ParentDirectory{std::move(library), recursive, auto_tag, auto_age_detect});
    util::log::info(kLogTarget, "[ParentWatcher] Registered parent directory for polling: {}", path);
}

void unregister_parent_directory(ParentRegistry& parents, const std::string& path) {
    std::lock_guard lock(parents.mutex);
    if (parents.entries.erase(path) > 0) {
        util::log::info(kLogTarget, "[ParentWatcher] Removed parent directory: {}", path);
    }
}

// Erasing the entry first stops new claims, so the count can only fall unless the path is
// registered again. When this returns, no claimed add for the parent is still running. The lock is
// released before each sleep, since a claim needs it to end.
boost::asio::awaitable<void> retire_parent_directory(std::shared_ptr<ParentRegistry> parents, std::string path) {
    unregister_parent_directory(*parents, path);
    // A claim lasts one subfolder's look and add: a few database statements and a watch.
    for (;;) {
        {
            std::lock_guard lock(parents->mutex);
            if (!parents->adding.contains(path)) co_return;
        }
        co_await util::sleep_for(std::chrono::milliseconds(5));
    }
}

// The entry check and the increment share one lock. A removal therefore either sees this claim and
// waits for it, or has erased the entry already and no claim is given.
std::optional<ParentAddClaim> ParentAddClaim::take(const std::shared_ptr<ParentRegistry>& parents,
                                                   const std::string& path) {
    {
        std::lock_guard lock(parents->mutex);
        if (!parents->entries.contains(path)) return std::nullopt;
        ++parents->adding[path];
    }
    return ParentAddClaim(parents, path);
}

ParentAddClaim::ParentAddClaim(std::shared_ptr<ParentRegistry> parents, std::string path)
    : parents_(std::move(parents)), path_(std::move(path)) {}

// The move leaves the source's pointer null, and its destructor then returns early, so one claim
// is counted down once.
ParentAddClaim::ParentAddClaim(ParentAddClaim&& other) noexcept
    : parents_(std::move(other.parents_)), path_(std::move(other.path_)) {}

ParentAddClaim::~ParentAddClaim() {
    if (!parents_) return;
    std::lock_guard lock(parents_->mutex);
    auto it = parents_->adding.find(path_);
    // The key is erased at zero because `retire_parent_directory` tests for its presence, not its
    // value.
    if (it != parents_->adding.end() && --it->second == 0) parents_->adding.erase(it);
}

void start_parent_polling(const std::shared_ptr<DirectoryWatcher>& watcher) {
    const auto& context = *watcher->context();
    auto in_flight = context.tasks_in_flight;
    // Counted before the spawn, so the loop is in the count before it can run. The completion
    // handler takes it off again, also when the loop ends by an exception.
    in_flight->fetch_add(1);
    asio::co_spawn(asio::make_strand(context.executor),
                   parent_watcher_loop(watcher, watcher->polling(), context.timings.parent_poll),
                   [in_flight](const std::exception_ptr&) { in_flight->fetch_sub(1); });
}

// Subfolders are handled one after another, each checked only after the one before was added. Two
// entries that resolve to the same folder thus become one directory: the second finds the first
// one's row.
asio::awaitable<void> poll_parents_once(std::shared_ptr<DirectoryWatcher> watcher) {
    auto context = watcher->context();
    for (const auto& parent : snapshot(*watcher->parents())) {
        auto listed_work = [path = parent.path] { return list_parent_subfolders(path); };
        auto listed = co_await util::blocking(std::move(listed_work));
        if (!listed) continue;
        for (const auto& sub : *listed) {
            // A parent removed since the snapshot is left alone: its removal may be under way.
            auto claim = ParentAddClaim::take(watcher->parents(), parent.path);
            // Leaves the rest of this parent's subfolders and goes on to the next parent. A claim
            // that was given lives to the end of the loop body, so it covers both the known check
            // and the add.
            if (!claim) break;
            auto known_work = [context, path = sub.path, parent_path = parent.path, library = parent.entry.library] {
                // A folder the user removed from the parent counts as known: it stays removed.
                return is_known_directory_path(*context, path) ||
                       (library && is_removed_subfolder(*library, parent_path, path));
            };
            auto known = co_await util::blocking(std::move(known_work));
            if (known && *known) continue;
            co_await add_subfolder(watcher, parent, sub);
        }
    }
}

// Returns real paths, with symbolic links resolved, but the names as they stand in the parent. A
// parent that cannot be resolved or opened gives an empty list, so nothing is added for it in that
// pass.
std::vector<Subfolder> list_parent_subfolders(const std::string& parent) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return {};
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return {};
    std::vector<Subfolder> found;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == kDumpsterFolder) continue;
        fs::path full = fs::path(parent) / std::string(name);
        struct stat st {};
        // `stat` follows symbolic links, so a link to a folder counts as a folder here; the
        // canonical check below then drops links that lead outside the parent or back to it.
        if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        fs::path canonical = fs::canonical(full, ec);
        // A folder whose real place cannot be told, or lies outside the parent, is not the parent's.
        if (ec || !strictly_below(canonical.native(), canonical_parent.native())) continue;
        found.push_back({lossy_path_text(canonical.native()), is_valid_utf8(name) ? std::string(name) : "Unknown"});
    }
    ::closedir(dir);
    return found;
}

// Looks through every library, since the folder may already be watched in another one than the
// parent's. The match is on exact text, so `path` must be in the form `list_parent_subfolders`
// produces, which is also what gets stored.
bool is_known_directory_path(const WatcherContext& context, const std::string& path) {
    for (const auto& library : context.libraries->all_libraries()) {
        auto conn = library->pool.get();
        if (!conn) continue;
        auto known = db::query_one(
            conn->get(), "SELECT COUNT(*) FROM watch_directories WHERE path = ?1",
            [](db::Statement& st) { return st.column_int64(0) > 0; }, path);
        if (known && known->value_or(false)) return true;
    }
    return false;
}

// The order matters: the row gives the id that the directory's own database is opened by, and that
// database has its schema before the scan is queued. Blocks, so it is called through
// `util::blocking`.
std::expected<std::int64_t, std::string> auto_add_subdirectory(const WatcherContext& context, const std::string& path,
                                                               const std::string& name, const std::string& parent_path,
                                                               const db::LibraryRef& library, bool recursive,
                                                               bool auto_tag, bool auto_age_detect) {
    std::int64_t id = 0;
    {
        // The block ends the use of the library connection before the directory's database is
        // opened.
        TRY(conn, library->pool.get());
        TRY(inserted, insert_subdirectory(conn.get(), path, name, parent_path, recursive, auto_tag, auto_age_detect));
        id = inserted;
    }
    TRY(pool, db::get_directory_db(library->directory_dbs, id));
    {
        TRY(dir, pool.get());
        TRY_OK(db::init_directory_schema(dir.get()));
    }
    if (!context.enqueue_task) return std::unexpected(std::string("the task queue is not available"));
    nlohmann::json payload{{"directory_id", id},
                           {"directory_path", path},
                           {"fast_import", true},
                           {"library_id", library->uuid},
                           {"recursive", recursive}};
    TRY_OK(context.enqueue_task("scan_directory", payload, kParentScanPriority));
    return id;
}

}  // namespace mirrowdale::services
