/*
 * Turns file-system events of one watched directory into changes of its records and into arrivals
 * to import. `watch_event_handler` first leaves claimed paths alone, then updates the arrivals
 * directly and spawns a coroutine for record work. Those coroutines hand the blocking file and
 * database steps to the watcher lane and log what fails. Because a task runs later than its event,
 * removals look at the disk again before a record is dropped. Every task shares the handler state
 * through `StatePtr`, which keeps it alive until the task ends.
 */
#include "services/watch/watch_events.hpp"

#include "services/import/root_containment.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/arrivals.hpp"
#include "services/watch/file_reference_moves.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/log_target.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

namespace asio = boost::asio;
using StatePtr = std::shared_ptr<const WatchHandlerState>;

// `kDumpsterFolder` in parent_polling.hpp is a separate constant with the same value; a change to
// one has to be made to the other.
constexpr std::string_view kExcludedComponent = "dumpster";

Arrivals& arrivals(const WatchHandlerState& state) { return *state.context->arrivals; }

// --- removals ------------------------------------------------------------------------------------

// Drops the record of one path when its file is really gone; answers the error text, if any.
std::optional<std::string> remove_if_gone(const WatchHandlerState& state, const std::string& path) {
    // The event alone is no proof: by the time this runs, the file may be back or the whole root
    // may be out of reach. Only `Gone` goes on to the database.
    switch (check_removal(state, path)) {
        case RemovalCheck::StillThere:
            return std::nullopt;
        case RemovalCheck::RootAway:
            util::log::warn(kLogTarget, "[Watcher] Directory {} ({}) cannot be reached; keeping the record of {}",
                            state.directory_id, state.root, path);
            return std::nullopt;
        case RemovalCheck::Unknown:
            util::log::warn(kLogTarget, "[Watcher] Cannot tell whether {} is gone; keeping its record", path);
            return std::nullopt;
        case RemovalCheck::Gone:
            break;
    }
    auto removed = remove_file_reference(*state.library, path, state.directory_id);
    if (!removed) return removed.error();
    return std::nullopt;
}

// `failure_text` is a view that must outlive the suspension below, so callers pass string
// literals. It needs one {} for the error, since `fmt::runtime` skips the compile-time check.
asio::awaitable<void> mark_removed(StatePtr state, std::string path, std::string_view failure_text) {
    auto done_work = [state, path] { return remove_if_gone(*state, path); };
    auto done = co_await on_watcher_lane(std::move(done_work));
    // Two kinds of failure become one here: the lane's own error in `done`, and the error text the
    // work itself answered.
    std::optional<std::string> error = done ? *done : std::optional<std::string>(done.error());
    if (error) util::log::error(kLogTarget, fmt::runtime(failure_text), *error);
}

asio::awaitable<void> mark_file_missing(StatePtr state, std::string path) {
    co_await mark_removed(std::move(state), std::move(path), "[Watcher] Error marking file missing: {}");
}

asio::awaitable<void> mark_file_moved_away(StatePtr state, std::string path) {
    co_await mark_removed(std::move(state), std::move(path), "[Watcher] Error marking moved-away file: {}");
}

// A folder left the tree: the records below it whose files are gone go.
asio::awaitable<void> mark_folder_moved_away(StatePtr state, std::string folder) {
    auto done_work = [state, folder]() -> std::optional<std::string> {
        auto paths = references_below(*state->library, state->directory_id, folder);
        if (!paths) return paths.error();
        for (const auto& path : *paths) {
            // The first database error ends the loop, and the records after it stay. A file that
            // is still there or cannot be checked is no error, and the loop goes on.
            if (auto error = remove_if_gone(*state, path)) return error;
        }
        return std::nullopt;
    };
    auto done = co_await on_watcher_lane(std::move(done_work));
    std::optional<std::string> error = done ? *done : std::optional<std::string>(done.error());
    if (error) util::log::error(kLogTarget, "[Watcher] Error marking moved-away file: {}", *error);
}

// --- imports -------------------------------------------------------------------------------------

// Folders that come back from a "dumpster" folder bring files no watch event tells of.
asio::awaitable<void> import_folder_contents(StatePtr state, std::string folder) {
    auto files_work = [state, folder] {
        std::error_code ec;
        // The error code form does not throw: a folder that cannot be opened or read on ends the
        // walk, and what was noted before that stays noted. Links to folders are not followed, as
        // that is the iterator's default.
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_import_candidate(*state, it->path().native()))
                arrivals(*state).note(state, it->path().native(), ArrivalKind::Whole);
        }
    };
    (void)co_await on_watcher_lane(std::move(files_work));
}

// --- renames -------------------------------------------------------------------------------------

// `to_bytes` is the new name as the file system gave it; `waiting` tells whether the file was
// still waiting to be imported under its old name (it then waits on under the new one).
asio::awaitable<void> move_or_import(StatePtr state, std::string from, std::string to, std::string to_bytes,
                                     bool waiting) {
    auto moved_work = [state, from, to] { return move_file_reference(*state->library, state->directory_id, from, to); };
    auto moved = co_await on_watcher_lane(std::move(moved_work));
    // There are three layers to get through: whether the lane ran the work, whether the move
    // worked, and its outcome. An outcome other than `Moved` is not an error; it falls through to
    // the import of the new name.
    if (moved && *moved && **moved == MoveOutcome::Moved) {
        util::log::info(kLogTarget, "[Watcher] Moved: {} -> {}", from, to);
        co_return;
    }
    if (!moved || !*moved) {
        util::log::error(kLogTarget, "[Watcher] Error moving the record of {} to {}: {}", from, to,
                         moved ? moved->error() : moved.error());
        // After a failed move the old record is dropped if its file is gone, and the new name goes
        // on to be imported below, so the file ends up recorded under its new path either by move
        // or by import.
        spawn_watch_task(state, mark_file_moved_away(state, from));
    }
    // A rename ends a writer's work on a file (a download's or a sync's temporary name).
    if (!waiting) arrivals(*state).note(state, to_bytes, ArrivalKind::Whole);
}

asio::awaitable<void> move_folder(StatePtr state, std::string from, std::string to) {
    auto moved_work = [state, from, to] { return move_folder_references(*state->library, state->directory_id, from, to); };
    auto moved = co_await on_watcher_lane(std::move(moved_work));
    if (moved && *moved) {
        // A move that touched no records is a success too, just not worth a log line.
        if (**moved > 0) util::log::info(kLogTarget, "[Watcher] Moved {} records: {} -> {}", **moved, from, to);
        co_return;
    }
    util::log::error(kLogTarget, "[Watcher] Error moving the records below {} to {}: {}", from, to,
                     moved ? moved->error() : moved.error());
    // The fallback treats the rename as a departure and an arrival. Both are awaited in turn, so
    // the old records are dealt with before the files under the new name are noted.
    co_await mark_folder_moved_away(state, from);
    co_await import_folder_contents(state, to);
}

void on_file_renamed(const StatePtr& state, const FsEvent& event) {
    std::string from = lossy_path_text(event.path);
    if (!is_import_candidate(*state, event.new_path)) {
        // Renamed to a name or place the library does not take in: the old record goes.
        arrivals(*state).forget(*state, event.path);
        spawn_watch_task(state, mark_file_moved_away(state, std::move(from)));
        return;
    }
    // This runs in the handler and not in the task, so the wait is carried to the new name before
    // the record work starts. Its answer tells the task whether a note of its own is still needed.
    bool waiting = arrivals(*state).moved(state, event.path, event.new_path);
    spawn_watch_task(state,
                     move_or_import(state, std::move(from), lossy_path_text(event.new_path), event.new_path, waiting));
}

// The outcome depends on which side lies under the excluded folder. "/w/a" to "/w/dumpster/a"
// drops records, the way back imports files, and "/w/a" to "/w/b" moves records. A rename within
// the excluded folder matches no branch, as nothing there is taken in.
void on_folder_renamed(const StatePtr& state, const FsEvent& event) {
    bool was_excluded = has_path_component(event.path, kExcludedComponent);
    bool is_excluded = has_path_component(event.new_path, kExcludedComponent);
    std::string from = lossy_path_text(event.path), to = lossy_path_text(event.new_path);
    if (is_excluded && !was_excluded) {
        arrivals(*state).forget(*state, event.path, true);
        spawn_watch_task(state, mark_folder_moved_away(state, std::move(from)));
    } else if (was_excluded && !is_excluded) {
        spawn_watch_task(state, import_folder_contents(state, event.new_path));
    } else if (!is_excluded) {
        arrivals(*state).moved_folder(state, event.path, event.new_path);
        spawn_watch_task(state, move_folder(state, std::move(from), std::move(to)));
    }
}

void on_import_candidate(const StatePtr& state, const FsEvent& event, ArrivalKind kind) {
    if (!is_import_candidate(*state, event.path)) return;
    arrivals(*state).note(state, event.path, kind);
}

void on_overflow(const StatePtr& state) {
    util::log::error(kLogTarget, "[Watcher] Error in directory {}: {}", state->directory_id,
                     "the event queue overflowed; rescanning");
    // Nothing tells which events were lost, so the whole root is reconciled instead of single
    // paths.
    WatchTarget target{state->root, state->directory_id, state->recursive, state->library};
    queue_startup_reconciliation(*state->context, target);
}

// An event of a path that one of the program's own operations has claimed is that operation's
// to record; the watcher would only race it.
bool is_claimed_by_an_operation(const WatchHandlerState& state, const FsEvent& event) {
    const auto& claims = state.context->claims;
    if (!claims || claims->empty()) return false;
    // One claimed end of a rename is enough. Events without a new path are fine here, since
    // `is_claimed` answers false for an empty text.
    return claims->is_claimed(event.path) || claims->is_claimed(event.new_path);
}

}  // namespace

namespace {

// A task begins after a post, never inline: co_spawn starts a task at once on a thread that is
// already running its executor, and the caller may hold a lock the task's first steps take (the
// arrivals' waits are armed under the arrivals' own lock).
asio::awaitable<void> started_after_post(asio::awaitable<void> task) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(task);
}

}  // namespace

void spawn_watch_task(const StatePtr& state, asio::awaitable<void> task) {
    auto in_flight = state->context->tasks_in_flight;
    // Counted before the spawn, so a task that is posted but not yet begun already shows as in
    // flight.
    in_flight->fetch_add(1);
    asio::co_spawn(state->context->executor, started_after_post(std::move(task)),
                   [in_flight](const std::exception_ptr&) { in_flight->fetch_sub(1); });
}

void watch_event_handler(const StatePtr& state, const FsEvent& event) {
    // These two kinds concern the watch as a whole, so a claim on a path must not hide them.
    if (event.kind != FsEventKind::RootGone && event.kind != FsEventKind::Overflow &&
        is_claimed_by_an_operation(*state, event)) {
        util::log::debug(kLogTarget, "[Watcher] Leaving {} to the operation that moves it",
                         lossy_path_text(event.path));
        // An arrival noted before the claim could still be waiting; forgetting it keeps the
        // watcher from importing a file the operation is moving.
        arrivals(*state).forget(*state, event.path);
        if (!event.new_path.empty()) arrivals(*state).forget(*state, event.new_path);
        return;
    }
    // Kinds that bring a file differ only in the `ArrivalKind` they pass on. A file moved in
    // counts as whole like one just written, while a created one has only begun.
    switch (event.kind) {
        case FsEventKind::Created:
            on_import_candidate(state, event, ArrivalKind::Begun);
            break;
        case FsEventKind::Found:
            on_import_candidate(state, event, ArrivalKind::Found);
            break;
        case FsEventKind::MovedIn:
        case FsEventKind::Written:
            on_import_candidate(state, event, ArrivalKind::Whole);
            break;
        case FsEventKind::Changed:
            on_import_candidate(state, event, ArrivalKind::Touched);
            break;
        case FsEventKind::Removed:
            // The waiting import is dropped at once, while the record is checked later on the
            // lane.
            arrivals(*state).forget(*state, event.path);
            spawn_watch_task(state, mark_file_missing(state, lossy_path_text(event.path)));
            break;
        case FsEventKind::MovedAway:
            arrivals(*state).forget(*state, event.path);
            spawn_watch_task(state, mark_file_moved_away(state, lossy_path_text(event.path)));
            break;
        case FsEventKind::Renamed:
            on_file_renamed(state, event);
            break;
        case FsEventKind::DirectoryRenamed:
            on_folder_renamed(state, event);
            break;
        case FsEventKind::DirectoryMovedAway:
            arrivals(*state).forget(*state, event.path, true);
            spawn_watch_task(state, mark_folder_moved_away(state, lossy_path_text(event.path)));
            break;
        case FsEventKind::RootGone:
            // No removal task is spawned here: with the root gone every file would look missing,
            // and the records would be lost over an unplugged drive.
            util::log::warn(kLogTarget,
                            "[Watcher] Watched directory {} ({}) is gone or its drive was unmounted; its records are "
                            "kept",
                            state->directory_id, state->root);
            break;
        case FsEventKind::Overflow:
            on_overflow(state);
            break;
    }
}

bool is_import_candidate(const std::string& path) {
    struct stat st {};
    // `stat` follows links, so a link to a regular file counts and a dangling one does not. The
    // file must exist at the time of the call, which is why a rename is tested by its new path
    // only.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!is_supported_media_file(std::filesystem::path(path))) return false;
    return !has_path_component(path, kExcludedComponent);
}

bool is_import_candidate(const WatchHandlerState& state, const std::string& path) {
    if (!is_import_candidate(path)) return false;
    // An empty canonical root lets nothing in, as there is then no folder to test against. The
    // check catches links whose path lies in the watched folder but whose target does not.
    if (state.canonical_root.empty() || !resolves_inside(path, state.canonical_root)) {
        util::log::debug(kLogTarget, "[Watcher] Passing over {}: it leads out of the watched folder", lossy_path_text(path));
        return false;
    }
    return true;
}

RemovalCheck check_removal(const WatchHandlerState& state, const std::string& path) {
    struct stat st {};
    // The root comes first because a missing drive makes each file below it look deleted. An
    // unmounted drive often leaves its empty mount point behind, so `stat` succeeds there; only
    // the changed device number gives it away.
    if (::stat(state.root.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != state.root_device ||
        (state.root_is_directory && !S_ISDIR(st.st_mode))) {
        return RemovalCheck::RootAway;
    }
    if (::stat(path.c_str(), &st) == 0) return RemovalCheck::StillThere;
    // `errno` is still that of the failed `stat` above, so no call may come between. ENOTDIR means
    // that a folder on the way is now a file, so the path cannot exist. Other errors, such as
    // EACCES, prove nothing and keep the record.
    return errno == ENOENT || errno == ENOTDIR ? RemovalCheck::Gone : RemovalCheck::Unknown;
}

nlohmann::json completion_payload(std::int64_t directory_id, const std::string& library_uuid) {
    return nlohmann::json{{"directory_id", directory_id}, {"library_id", library_uuid}};
}

}  // namespace mirrowdale::services
