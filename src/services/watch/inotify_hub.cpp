/*
 * Turns inotify events into typed file events for several watches that share one inotify
 * descriptor. A kernel watch descriptor stands for one folder and may be held by more than one
 * watch, each with its own path for it. One event thread waits in poll, reads the queue, pairs the
 * halves of renames, gathers the results as deliveries under the mutex and calls the sinks once
 * the mutex is released. Callers register and remove watches from their own threads, so the folder
 * and owner tables are shared, while unpaired moves belong to the event thread. Pass counters let
 * a caller wait until queued events have been handed out.
 */
#include "services/watch/inotify_hub.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/watch/log_target.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

// Content writes are seen when the writer closes the file, not at every write.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

using Clock = std::chrono::steady_clock;

// Callers must pick up errno before making any other system call, since a later call may overwrite
// it.
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Adds the slash only where it is needed: "/a" with "b" gives "/a/b", and "/" with "b" gives "/b",
// not "//b".
std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// True for `prefix` itself and every path below it.
bool is_under(const std::string& path, const std::string& prefix) {
    // The prefix has to end at a path boundary: "/a/b" covers "/a/b/c" but not "/a/bc", whose
    // character after the prefix is "c". A prefix of "/" passes through the test of its last
    // character. An empty prefix must not be passed, because that test needs a character to look
    // at.
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// One registered watch. It and the folder table point at each other: each descriptor in `wds`
// should have an entry for this watch in `folders`, so both sides are changed under the mutex.
struct Owner {
    std::string root;
    bool recursive = false;
    std::shared_ptr<FsEventSink> sink;
    // Tells the loss of the root, which ends the watch, from the loss of a folder below it, which
    // does not.
    int root_wd = -1;
    std::set<int> wds;
    // Once false it stays false: the owner remains in the table until it is removed, but no
    // further event is gathered for it.
    bool alive = true;
};

// An event bound to its sink. Sharing ownership keeps the sink alive when the watch is removed
// between gathering the event and calling the sink.
struct Delivery {
    std::shared_ptr<FsEventSink> sink;
    FsEvent event;
};

// A moved-from half waiting for its moved-to partner.
struct PendingMove {
    bool is_dir = false;
    std::vector<std::pair<std::uint64_t, std::string>> from;  // watch id, its old path
    Clock::time_point deadline;
};

// The watch a named event concerns, with the event's path in that watch's terms.
struct Target {
    std::uint64_t id;
    std::string path;
};

}  // namespace

struct InotifyHub::State {
    HubOptions options;
    int fd = -1;
    int stop_fd = -1;
    int wake_fd = -1;  // makes the event thread do a pass for `sync`
    std::thread thread;
    std::atomic<bool> stopped{false};

    // Guards `folders`, `owners` and `next_id`. It is not held while sinks run, so a sink can add
    // or remove watches without locking against itself.
    mutable std::mutex mutex;
    // Descriptor to the folder it stands for, per watch that holds it.
    std::unordered_map<int, std::map<std::uint64_t, std::string>> folders;
    std::unordered_map<std::uint64_t, Owner> owners;
    std::uint64_t next_id = 1;

    // Touched by the event thread only.
    std::unordered_map<std::uint32_t, PendingMove> pending;

    // Passes of the event thread, for `sync`: a pass reads what the kernel queued, tells the
    // rename halves whose window ended and hands every event to its sink.
    std::mutex pass_mutex;
    std::condition_variable pass_done;
    std::uint64_t passes_begun = 0;
    std::uint64_t passes_ended = 0;
    bool halves_waiting = false;  // rename halves still waited for at the end of the last pass

    // --- with `mutex` held -------------------------------------------------------------------

    // Adds the folder to the watch; answers whether it is new to this watch, or errno.
    std::expected<bool, int> add_folder_locked(std::uint64_t id, const std::string& path, int* wd_out = nullptr) {
        // The kernel answers with the existing descriptor when the folder is already watched, by
        // this watch or another one, and replaces its mask. Using the same mask everywhere makes
        // that harmless to the other holders.
        int wd = inotify_add_watch(fd, path.c_str(), kMask);
        if (wd < 0) return std::unexpected(errno);
        if (wd_out) *wd_out = wd;
        // Keeps the first path when one watch reaches a folder by two routes. The answer is then
        // false, which tells callers that the folder has already been taken on and need not be
        // walked again. The owner must already be in the table, or the next line would create an
        // empty one.
        bool inserted = folders[wd].emplace(id, path).second;
        owners[id].wds.insert(wd);
        return inserted;
    }

    // Leaves the owner's `wds` alone, so callers can loop over that set while calling this; they
    // take the descriptor out themselves.
    void drop_folder_locked(std::uint64_t id, int wd) {
        auto it = folders.find(wd);
        if (it == folders.end()) return;
        it->second.erase(id);
        if (it->second.empty()) {
            // The kernel watch ends with its last holder. The IN_IGNORED event that this triggers
            // later finds no entry in `folders` and is passed over.
            inotify_rm_watch(fd, wd);
            folders.erase(it);
        }
    }

    void drop_tree_locked(std::uint64_t id, const std::string& prefix) {
        auto owner = owners.find(id);
        if (owner == owners.end()) return;
        for (auto wd_it = owner->second.wds.begin(); wd_it != owner->second.wds.end();) {
            auto folder = folders.find(*wd_it);
            // Descriptors that have lost their folder entry are swept out along with those under
            // the prefix. The order of the tests matters, since `at` needs the entry that the
            // count has just confirmed.
            bool drop = folder == folders.end() || !folder->second.count(id) || is_under(folder->second.at(id), prefix);
            if (drop) {
                drop_folder_locked(id, *wd_it);
                wd_it = owner->second.wds.erase(wd_it);
            } else {
                ++wd_it;
            }
        }
    }

    void root_gone_locked(std::uint64_t id, std::vector<Delivery>& out) {
        auto it = owners.find(id);
        if (it == owners.end() || !it->second.alive) return;
        Owner& owner = it->second;
        owner.alive = false;
        // Pushed directly, because `deliver_locked` refuses events for a watch that is no longer
        // alive. Several self events may follow the loss of one root, and the check of `alive`
        // above lets just the first be told.
        out.push_back({owner.sink, {FsEventKind::RootGone, owner.root, {}}});
        for (int wd : owner.wds) drop_folder_locked(id, wd);
        owner.wds.clear();
    }

    void deliver_locked(std::uint64_t id, FsEvent event, std::vector<Delivery>& out) {
        auto it = owners.find(id);
        if (it == owners.end() || !it->second.alive) return;
        out.push_back({it->second.sink, std::move(event)});
    }

    bool alive_locked(std::uint64_t id) const {
        auto it = owners.find(id);
        return it != owners.end() && it->second.alive;
    }

    // --- without `mutex` held ----------------------------------------------------------------

    // Watches every folder below `top` (which is already watched), following symbolic links to
    // folders; each folder reached twice, through a loop or a second link, is walked once.
    // Files met on the way are collected when `files` is given.
    void add_tree(std::uint64_t id, const std::string& top, std::vector<std::string>* files) {
        struct Item {
            std::string path;
            bool via_link;
        };
        std::string inside;
        {
            // The lock covers the lookup of the root, not the walk. Folders are then added under a
            // lock of their own, so the event thread is not held up for the length of a large
            // tree, and a watch removed meanwhile stops the walk at its next folder.
            std::lock_guard lock(mutex);
            auto owner = owners.find(id);
            if (owner == owners.end()) return;
            inside = real_path(owner->second.root);
        }
        // Device and inode together identify a folder whatever path leads to it. The top goes in
        // first, so a link below it that points back to it is not walked again.
        std::set<std::pair<dev_t, ino_t>> visited;
        struct stat top_st {};
        if (::stat(top.c_str(), &top_st) == 0) visited.insert({top_st.st_dev, top_st.st_ino});
        std::vector<Item> stack{{top, false}};
        bool first = true;
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            // The watch is placed before the folder is listed. An entry created in between may
            // show up both as an event and in the listing, whereas the opposite order could miss
            // it. The top skips this step because its caller has added it already; adding it again
            // would answer false and end the walk.
            if (!first && !add_below(id, item.path, item.via_link)) continue;
            first = false;
            list_folder(item.path, item.via_link, inside, visited, stack, files);
        }
    }

    // Adds one folder met in a walk; false when the walk must not descend into it.
    bool add_below(std::uint64_t id, const std::string& path, bool via_link) {
        std::lock_guard lock(mutex);
        if (!alive_locked(id)) return false;
        auto added = add_folder_locked(id, path);
        if (!added) {
            if (via_link) {
                util::log::warn(kLogTarget, "[Watcher] Failed to watch symlinked dir {}: {}", path, errno_text(added.error()));
            } else {
                util::log::warn(kLogTarget, "[Watcher] Failed to watch subdirectory {}: {}", path, errno_text(added.error()));
            }
            return false;
        }
        // False also means that another walk of this watch got here first. When the thread calling
        // `watch` and the event thread meet the same new folder, whichever adds it descends into
        // it.
        return *added;
    }

    // The path with every link resolved; empty when it cannot be resolved.
    static std::string real_path(const std::string& path) {
        // With a null buffer realpath allocates the result itself, so it has to be released with
        // free after copying.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return {};
        std::string out(real);
        std::free(real);
        return out;
    }

    // A link to a folder is followed only when it leads to a folder inside the watched root
    // (`inside`, resolved): one to "/" or "/proc/self/root" would make a watch of the whole
    // machine.
    static bool leads_inside(const std::string& link, const std::string& inside) {
        // An unresolved root gives nothing to compare with, so no link is followed then. This also
        // keeps an empty prefix away from `is_under`.
        if (inside.empty()) return false;
        std::string target = real_path(link);
        return !target.empty() && is_under(target, inside);
    }

    // A template because the stack's element type is local to `add_tree` and cannot be named here.
    template <class Stack>
    static void list_folder(const std::string& folder, bool via_link, const std::string& inside,
                            std::set<std::pair<dev_t, ino_t>>& visited, Stack& stack, std::vector<std::string>* files) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string full = join(folder, name);
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0) continue;  // broken link or gone already
            if (S_ISDIR(st.st_mode)) {
                bool is_link = entry->d_type == DT_LNK;
                // Some file systems do not report the entry type in readdir. The stat above has
                // followed the link, so lstat is needed to learn whether the entry itself is one.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat lst {};
                    is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
                }
                if (is_link && !leads_inside(full, inside)) {
                    util::log::debug(kLogTarget, "[Watcher] Not following {}: it leads out of the watched folder",
                                     full);
                    continue;
                }
                // The link mark is inherited: a plain folder below a linked one still counts as
                // reached through a link, which selects the wording of the warning if it cannot be
                // watched.
                if (visited.insert({st.st_dev, st.st_ino}).second) stack.push_back({full, via_link || is_link});
            } else if (files) {
                files->push_back(std::move(full));
            }
        }
        ::closedir(dir);
    }

    // A file or folder entered the watch `id` at `path`.
    void arrival(const Target& target, bool is_dir, bool by_rename, std::vector<Delivery>& out) {
        if (!is_dir) {
            std::lock_guard lock(mutex);
            deliver_locked(target.id, {by_rename ? FsEventKind::MovedIn : FsEventKind::Created, target.path, {}}, out);
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (!alive_locked(target.id)) return;
            auto added = add_folder_locked(target.id, target.path);
            if (!added) {
                util::log::warn(kLogTarget, "[Watcher] Failed to watch subdirectory {}: {}", target.path,
                                errno_text(added.error()));
                return;
            }
            if (!*added) return;  // reached through a second path: already watched
        }
        // Files may have been put into the folder before its watch existed, and no event will tell
        // of them. The walk collects them, and each is reported as Found; the folder itself gets
        // no event.
        std::vector<std::string> files;
        add_tree(target.id, target.path, &files);
        std::lock_guard lock(mutex);
        for (auto& file : files) deliver_locked(target.id, {FsEventKind::Found, std::move(file), {}}, out);
    }

    void departure(const Target& target, bool is_dir, std::vector<Delivery>& out) {
        std::lock_guard lock(mutex);
        if (is_dir) {
            if (!alive_locked(target.id)) return;
            // The kernel watches follow the folder to its new place, where their stored paths
            // would be wrong, so they are dropped before the move is told.
            drop_tree_locked(target.id, target.path);
            deliver_locked(target.id, {FsEventKind::DirectoryMovedAway, target.path, {}}, out);
        } else {
            deliver_locked(target.id, {FsEventKind::MovedAway, target.path, {}}, out);
        }
    }

    void rename_within(std::uint64_t id, const std::string& from, const std::string& to, bool is_dir,
                       std::vector<Delivery>& out) {
        std::lock_guard lock(mutex);
        if (!alive_locked(id)) return;
        if (is_dir) {
            for (int wd : owners[id].wds) {
                auto folder = folders.find(wd);
                if (folder == folders.end()) continue;
                auto path = folder->second.find(id);
                if (path != folder->second.end() && is_under(path->second, from)) {
                    // Descriptors stay valid through a rename, so rewriting the stored paths is
                    // enough. Renaming "/a/b" to "/a/c" turns "/a/b/x" into "/a/c" plus "/x".
                    // Without this, later events below the folder would carry the old path.
                    path->second = to + path->second.substr(from.size());
                }
            }
        }
        deliver_locked(id, {is_dir ? FsEventKind::DirectoryRenamed : FsEventKind::Renamed, from, to}, out);
    }

    void on_moved_to(std::uint32_t cookie, bool is_dir, const std::vector<Target>& to, std::vector<Delivery>& out) {
        auto it = pending.find(cookie);
        // No first half is known: the entry came from a place that is not watched, or its half has
        // already expired and been told as a departure. Either way it is an arrival.
        if (it == pending.end()) {
            for (const auto& target : to) arrival(target, is_dir, true, out);
            return;
        }
        PendingMove move = std::move(it->second);
        pending.erase(it);
        for (const auto& target : to) {
            // Halves are matched per watch. A file moved from watch 1's tree into watch 2's has no
            // old path for watch 2, so watch 2 gets an arrival, and the loop below gives watch 1 a
            // departure. A watch that holds both ends gets one rename.
            auto from = std::find_if(move.from.begin(), move.from.end(),
                                     [&](const auto& f) { return f.first == target.id; });
            if (from != move.from.end()) {
                rename_within(target.id, from->second, target.path, is_dir, out);
            } else {
                arrival(target, is_dir, true, out);
            }
        }
        for (const auto& [id, path] : move.from) {
            bool stayed = std::any_of(to.begin(), to.end(), [&](const Target& t) { return t.id == id; });
            if (!stayed) departure({id, path}, is_dir, out);
        }
    }

    // A half whose partner has not come within the pairing window is told as a departure, since
    // the entry went where no watch saw it arrive.
    void expire_moves(std::vector<Delivery>& out) {
        auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            PendingMove move = std::move(it->second);
            it = pending.erase(it);
            for (const auto& [id, path] : move.from) departure({id, path}, move.is_dir, out);
        }
    }

    void on_self_event(const inotify_event& event, std::vector<Delivery>& out) {
        std::lock_guard lock(mutex);
        auto folder = folders.find(event.wd);
        if (folder == folders.end()) return;
        // Copied because `root_gone_locked` and `drop_tree_locked` erase entries from the very map
        // being walked.
        auto holders = folder->second;  // the map changes as watches die
        for (const auto& [id, path] : holders) {
            auto owner = owners.find(id);
            if (owner == owners.end()) continue;
            // For the root, each of these events means that its path can no longer be relied on.
            // For a folder below, a deletion or move of itself needs nothing here: IN_IGNORED
            // follows a deletion, and a move is seen through the parent's events.
            if (owner->second.root_wd == event.wd) {
                root_gone_locked(id, out);
            } else if (event.mask & IN_UNMOUNT) {
                util::log::warn(kLogTarget, "[Watcher] Folder {} was unmounted; the records below it are kept", path);
                drop_tree_locked(id, path);
            } else if (event.mask & IN_IGNORED) {
                owner->second.wds.erase(event.wd);
            }
        }
        // IN_IGNORED says that the kernel has already removed the descriptor, so the entry is
        // erased without calling inotify_rm_watch.
        if (event.mask & IN_IGNORED) folders.erase(event.wd);
    }

    void on_event(const inotify_event& event, std::vector<Delivery>& out) {
        // An overflow belongs to no folder, so it must be handled before any descriptor lookup.
        // Events were lost for good, so every live watch is told, with its root as the path.
        if (event.mask & IN_Q_OVERFLOW) {
            std::lock_guard lock(mutex);
            for (const auto& [id, owner] : owners) deliver_locked(id, {FsEventKind::Overflow, owner.root, {}}, out);
            return;
        }
        if (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
            on_self_event(event, out);
            return;
        }
        if (event.len == 0) return;
        // The kernel pads the name with null bytes, so `len` can exceed the real length.
        std::string_view name(event.name, ::strnlen(event.name, event.len));
        bool is_dir = event.mask & IN_ISDIR;
        std::vector<Target> targets;
        {
            std::lock_guard lock(mutex);
            auto folder = folders.find(event.wd);
            if (folder == folders.end()) return;
            // One kernel event becomes one target per watch holding the folder, each with the path
            // that watch knows. Targets are gathered first because the handlers below take the
            // mutex themselves, and it is not recursive.
            for (const auto& [id, path] : folder->second) {
                auto owner = owners.find(id);
                // A flat watch looks at the files of its root only.
                if (owner == owners.end() || !owner->second.alive || (is_dir && !owner->second.recursive)) continue;
                targets.push_back({id, join(path, name)});
            }
        }
        if (event.mask & IN_MOVED_FROM) {
            auto& move = pending[event.cookie];
            // The first half starts the window. The cookie, which the kernel gives to both halves
            // of a rename, is the key under which the second half finds it.
            if (move.from.empty()) move.deadline = Clock::now() + options.move_pairing;
            move.is_dir = is_dir;
            for (auto& target : targets) move.from.emplace_back(target.id, std::move(target.path));
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            on_moved_to(event.cookie, is_dir, targets, out);
            return;
        }
        for (const auto& target : targets) {
            if (event.mask & IN_CREATE) {
                arrival(target, is_dir, false, out);
            } else if (is_dir) {
                continue;  // a folder's deletion shows in its files; its metadata does not matter
            } else if (event.mask & IN_DELETE) {
                std::lock_guard lock(mutex);
                deliver_locked(target.id, {FsEventKind::Removed, target.path, {}}, out);
            } else if (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
                std::lock_guard lock(mutex);
                auto kind = event.mask & IN_CLOSE_WRITE ? FsEventKind::Written : FsEventKind::Changed;
                deliver_locked(target.id, {kind, target.path, {}}, out);
            }
        }
    }

    void read_events(std::vector<Delivery>& out) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;  // EAGAIN: drained
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                on_event(*event, out);
                // Records vary in length: the fixed header is followed by `len` bytes of name, and
                // the next record starts right after them.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int poll_timeout() const {
        // Minus one makes poll wait without limit, as no rename half needs a deadline.
        if (pending.empty()) return -1;
        auto earliest = Clock::time_point::max();
        for (const auto& [cookie, move] : pending) earliest = std::min(earliest, move.deadline);
        // Rounded up so the thread does not wake early and spin: with 0.4 ms left it waits 1 ms,
        // where rounding down would give 0 and return at once. A deadline already past gives a
        // negative number, which is raised to 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        return static_cast<int>(std::max<long long>(wait, 0));
    }
};

InotifyHub::InotifyHub(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::shared_ptr<InotifyHub>, std::string> InotifyHub::create(HubOptions options) {
    auto state = std::make_unique<State>();
    state->options = options;
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return std::unexpected(errno_text(errno));
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->wake_fd = state->stop_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // One test covers both descriptors, because `wake_fd` is set to -1 when `stop_fd` could not be
    // made. The error is saved before the closes, which may change errno.
    if (state->wake_fd < 0) {
        int err = errno;
        ::close(state->fd);
        if (state->stop_fd >= 0) ::close(state->stop_fd);
        return std::unexpected(errno_text(err));
    }
    std::shared_ptr<InotifyHub> hub(new InotifyHub(std::move(state)));
    // The thread holds a plain pointer, not a shared one, so it does not keep the hub alive by
    // itself; the destructor calls `stop` before closing the descriptors that the thread polls.
    hub->state_->thread = std::thread([raw = hub.get()] { raw->run(); });
    return hub;
}

InotifyHub::~InotifyHub() {
    stop();
    ::close(state_->fd);
    ::close(state_->stop_fd);
    ::close(state_->wake_fd);
}

void InotifyHub::stop() {
    // The first call does the work and later ones return at once, so the destructor can follow an
    // explicit stop.
    if (state_->stopped.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(state_->stop_fd, &one, sizeof one);
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();
        } else {
            state_->thread.join();
        }
    }
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, owner] : state_->owners) owner.alive = false;
    }
    // Taking the lock before notifying closes the gap in which a `sync` has tested its condition
    // but is not yet waiting, and would miss the wake-up.
    std::lock_guard pass_lock(state_->pass_mutex);
    state_->pass_done.notify_all();
}

void InotifyHub::run() {
    State& s = *state_;
    while (!s.stopped.load()) {
        pollfd fds[3] = {{s.fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 3, s.poll_timeout());
        if (ready < 0 && errno != EINTR) {
            util::log::error(kLogTarget, "[Watcher] Event thread stopped: {}", errno_text(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        // The wake-up is taken before the pass is counted: a `sync` that wakes the thread after
        // this read counts on a later pass and gets one.
        std::uint64_t woken = 0;
        (void)!::read(s.wake_fd, &woken, sizeof woken);
        std::uint64_t pass = 0;
        {
            std::lock_guard lock(s.pass_mutex);
            pass = ++s.passes_begun;
        }
        std::vector<Delivery> out;
        // Read whatever is queued, also on a pass that only a `sync` asked for.
        s.read_events(out);
        // Runs after reading, so a second half that is already queued is still paired even when
        // the window has just ended.
        s.expire_moves(out);
        for (auto& delivery : out) {
            if (s.stopped.load()) return;
            // An exception that left the thread function would end the whole process. It is logged
            // instead, and the remaining deliveries go on.
            try {
                (*delivery.sink)(delivery.event);
            } catch (const std::exception& e) {
                util::log::error(kLogTarget, "[Watcher] Event handler failed: {}", e.what());
            } catch (...) {
                util::log::error(kLogTarget, "[Watcher] Event handler failed");
            }
        }
        {
            std::lock_guard lock(s.pass_mutex);
            // Set after the sinks have returned, so a finished pass means its events were handled
            // and not merely read.
            s.passes_ended = pass;
            s.halves_waiting = !s.pending.empty();
        }
        s.pass_done.notify_all();
    }
}

// True when the events queued at the call have been handed to their sinks and no rename half is
// waiting; false on timeout or stop. A sink should not call it, because the pass it waits for
// cannot begin until that sink returns.
bool InotifyHub::sync(std::chrono::milliseconds limit) {
    State& s = *state_;
    if (s.stopped.load()) return false;
    std::unique_lock lock(s.pass_mutex);
    // Every pass that begins from now on reads what the kernel has queued by now.
    const std::uint64_t wanted = s.passes_begun + 1;
    std::uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
    // The wait releases `pass_mutex`, which the event thread needs to count its pass. With 4
    // passes begun, `wanted` is 5, so the end of pass 4, which may have read the queue too early,
    // is not enough. A waiting half prolongs the wait until its partner or its deadline comes.
    return s.pass_done.wait_for(lock, limit, [&] {
        return s.stopped.load() || (s.passes_ended >= wanted && !s.halves_waiting);
    }) && !s.stopped.load();
}

std::expected<std::unique_ptr<HubWatch>, std::string> InotifyHub::watch(const std::string& root, bool recursive,
                                                                        FsEventSink sink) {
    if (state_->stopped.load()) return std::unexpected(std::string("the watcher has stopped"));
    std::uint64_t id = 0;
    {
        // The owner, its first folder and `root_wd` are set under one lock, so the event thread
        // cannot meet a watch whose root descriptor is still unset.
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        Owner owner;
        owner.root = root;
        owner.recursive = recursive;
        owner.sink = std::make_shared<FsEventSink>(std::move(sink));
        state_->owners.emplace(id, std::move(owner));
        int wd = -1;
        auto added = state_->add_folder_locked(id, root, &wd);
        if (!added) {
            state_->owners.erase(id);
            return std::unexpected(errno_text(added.error()));
        }
        state_->owners[id].root_wd = wd;
    }
    // Files already present are not collected and so not reported. Folders that cannot be watched
    // are logged, and the watch is still returned.
    if (recursive) state_->add_tree(id, root, nullptr);
    return std::unique_ptr<HubWatch>(new HubWatch(weak_from_this(), id));
}

void InotifyHub::remove(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->owners.find(id);
    if (it == state_->owners.end()) return;
    // Kernel watches shared with other watches stay, since each descriptor loses this holder
    // alone.
    for (int wd : it->second.wds) state_->drop_folder_locked(id, wd);
    state_->owners.erase(it);
}

bool InotifyHub::alive(std::uint64_t id) const {
    if (state_->stopped.load()) return false;
    std::lock_guard lock(state_->mutex);
    return state_->alive_locked(id);
}

std::size_t InotifyHub::descriptor_count() const {
    std::lock_guard lock(state_->mutex);
    // Counts kernel descriptors, not watches: a folder held by two watches counts once.
    return state_->folders.size();
}

HubWatch::~HubWatch() {
    // The link to the hub is weak, so a watch may outlive it; there is then nothing left to
    // remove.
    if (auto hub = hub_.lock()) hub->remove(id_);
}

bool HubWatch::alive() const {
    auto hub = hub_.lock();
    return hub && hub->alive(id_);
}

}  // namespace mirrowdale::services
