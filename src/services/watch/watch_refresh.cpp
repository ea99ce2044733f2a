/*
 * Brings the map of live watches in line with the directory rows loaded from the databases. A
 * refresh works in two phases: under the map's lock it erases entries that no longer match and
 * collects what is lacking, then it creates those watches with the lock released. The re-arm pass
 * starts from the disk instead, looking for wanted roots that can be reached but have no live
 * watch on their present device. Both load the rows before touching the map, so a failed load
 * leaves it as it was.
 */
#include "services/watch/watch_refresh.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "services/watch/file_tracker.hpp"
#include "services/watch/log_target.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

namespace mirrowdale::services {
namespace {

// An entry counted in `changed` has been erased although its row is still wanted, so its target
// turns up in `to_add` as well; one counted in `stale` does not. The targets are copies, usable
// after the lock is released.
struct Comparison {
    std::size_t stale = 0;
    std::size_t changed = 0;
    std::vector<WatchTarget> to_add;
};

// With the `watches` lock held: drops what is no longer wanted or no longer right, and lists
// what must be added.
Comparison compare_locked(WatchMap& watches, const std::unordered_map<WatchKey, WatchTarget, WatchKeyHash>& wanted) {
    Comparison result;
    for (auto it = watches.entries.begin(); it != watches.entries.end();) {
        const WatchKey& key = it->first;
        auto want = wanted.find(key);
        if (want == wanted.end()) {
            util::log::info(kLogTarget, "[Watcher] refresh: removed stale watch for directory {}", key.directory_id);
            ++result.stale;
        } else if (want->second.recursive != it->second.recursive) {
            util::log::info(kLogTarget, "[Watcher] refresh: removed watch for directory {} (recursive flag changed)",
                            key.directory_id);
            ++result.changed;
        } else if (!it->second.watcher || !it->second.watcher->alive()) {
            util::log::info(kLogTarget, "[Watcher] refresh: removed watch for directory {} (its root had gone)",
                            key.directory_id);
            ++result.changed;
        } else {
            ++it;
            continue;
        }
        // Only a kept entry advances with ++it; here erase hands back the next position, since the
        // old iterator is no longer valid.
        it = watches.entries.erase(it);
    }
    // Runs after the erasing loop, so a watch dropped above for its flag or its lost root is found
    // missing here and is created anew.
    for (const auto& [key, target] : wanted) {
        if (!watches.entries.count(key)) result.to_add.push_back(target);
    }
    return result;
}

}  // namespace

void refresh_watches(DirectoryWatcher& watcher) {
    auto targets = load_watch_directories(*watcher.context());
    if (!targets) {
        util::log::error(kLogTarget, "[Watcher] refresh: failed to load directories: {}", targets.error());
        return;
    }
    std::unordered_map<WatchKey, WatchTarget, WatchKeyHash> wanted;
    for (auto& target : *targets) {
        // The key is built in a statement of its own because the next one moves from `target`.
        WatchKey key{target.library->uuid, target.id};
        wanted.insert_or_assign(std::move(key), std::move(target));
    }
    Comparison comparison;
    {
        auto& watches = *watcher.watches();
        std::lock_guard lock(watches.mutex);
        comparison = compare_locked(watches, wanted);
    }
    for (const auto& target : comparison.to_add) {
        if (auto watched = watch_directory(watcher, target.id, target.path, target.recursive, target.library);
            !watched) {
            util::log::error(kLogTarget, "[Watcher] refresh: failed to add watch for directory {} ({}): {}", target.id,
                             target.path, watched.error());
        }
    }
    // `to_add` also holds the re-added watches, so they are taken off: 5 to add with 2 changed
    // logs 3 added. The min keeps the unsigned subtraction from wrapping below zero.
    std::size_t added = comparison.to_add.size() - std::min(comparison.to_add.size(), comparison.changed);
    util::log::info(kLogTarget, "[Watcher] refresh: watches synced (removed {}, re-added {}, added {}).", comparison.stale,
                    comparison.changed, added);
}

void rearm_returned_roots(DirectoryWatcher& watcher) {
    auto targets = load_watch_directories(*watcher.context());
    if (!targets) return;
    for (const auto& target : *targets) {
        struct stat st {};
        if (::stat(target.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool watched = false;
        {
            auto& watches = *watcher.watches();
            std::lock_guard lock(watches.mutex);
            auto it = watches.entries.find(WatchKey{target.library->uuid, target.id});
            // The device is compared as well, because a watch begun on an empty mount point can
            // still be alive after a drive is mounted over that path.
            watched = it != watches.entries.end() && it->second.watcher && it->second.watcher->alive() &&
                      it->second.root_device == static_cast<std::uint64_t>(st.st_dev);
        }
        // The offline test runs after the lock is released, and only for a root that lacks a
        // fitting watch.
        if (watched || directory_is_offline(*target.library, target.id)) continue;
        util::log::info(kLogTarget, "[Watcher] Directory {} ({}) is back; watching it again", target.id, target.path);
        try_watch_directory(watcher, target.id, target.path, target.recursive, target.library);
        queue_startup_reconciliation(*watcher.context(), target);
    }
}

void unwatch_directory(WatchMap& watches, const WatchKey& key) {
    std::lock_guard lock(watches.mutex);
    auto it = watches.entries.find(key);
    if (it == watches.entries.end()) return;
    watches.entries.erase(it);
    util::log::info(kLogTarget, "[Watcher] Removed watch for directory {}", key.directory_id);
}

void try_watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path, bool recursive,
                         const db::LibraryRef& library) {
    if (auto watched = watch_directory(watcher, id, path, recursive, library); !watched) {
        util::log::error(kLogTarget, "[Watcher] Failed to add watch for directory {}: {}", id, util::escape_log_text(watched.error()));
    }
}

}  // namespace mirrowdale::services
