#pragma once
// Files on their way into a watched folder, and changes of files already recorded. A camera, a
// phone, a network share or a slow USB copy writes a file over seconds; an import in the middle
// would record a part of it (the wrong size and hash, and two clips whose first bytes agree as one
// image). So a file is imported only once it is complete: its writer has closed it (or it arrived
// whole, by a rename) and its size and modification time
// have held still for the settle time since. A file found in a folder that appeared came with no
// creation the watch saw: it is imported once its size and time held still for the settle time
// and no process holds it open for writing (services/watch/open_writers); one that a writer still
// holds waits for its close like a created file. A file whose writer is still at work is looked at
// again every `recheck`; one that is still being written after `give_up` is left to the next scan
// of its directory, never imported half-way. The same holds for a recorded file whose content
// changes: it is imported again once the change is complete, which updates its record. A writer
// may close the file between chunks: a file still and closed is imported only once its own
// structure says it is whole (services/import/whole_media); until `give_up` it is looked at again
// every `recheck`, then it is imported as it is, a damaged file that the directory's card names.
// An import that fails for a reason that passes (the disk full, an I/O error, the database busy)
// is tried again, the wait doubling up to a ceiling, for as long as it fails so; meanwhile the
// directory's card lists the file (services/import/import_retries).
//
// Threads: `note`, `moved` and `forget` run on the hub's event thread (or any other) and touch
// memory only, apart from one metadata read of the file (and, for a found file, the question of
// its writers). The waits are timers on the watcher's executor. Every look at a file and every
// import runs on the watcher's lane, a small pool of its own, never on the blocking pool that
// answers requests: a burst of a thousand files fills the lane, not the server, and the lane's
// threads yield the processor to the server's (util/background_priority). Of one directory, one batch is imported at a time (its writer), in one
// transaction for up to 256 files; each batch holds one directory connection, given back before
// the directory's count and the queue are written in the main database.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "services/import/known_files.hpp"
#include "services/watch/watch_events.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services {

// What an event says about the writer of a file.
enum class ArrivalKind {
    Begun,    // the file was created: a writer may still be writing it
    Found,    // the file was there when its folder appeared: a writer may be at work, or done
    Whole,    // the writer closed it, or the file arrived whole (a rename, a dumpster folder back)
    Touched,  // its metadata changed: says nothing new about a writer
};

class Arrivals : public std::enable_shared_from_this<Arrivals> {
public:
    // The file at `path` (the file system's bytes) of the watch `state` is waiting to be imported.
    void note(const std::shared_ptr<const WatchHandlerState>& state, const std::string& path, ArrivalKind kind);
    // A waiting file was renamed within the watch: it keeps waiting under its new name. Answers
    // whether `from` was waiting.
    bool moved(const std::shared_ptr<const WatchHandlerState>& state, const std::string& from, const std::string& to);
    // A folder was renamed within the watch: the files waiting below it follow.
    void moved_folder(const std::shared_ptr<const WatchHandlerState>& state, const std::string& from,
                      const std::string& to);
    // The file is gone (or left the watch): it waits no more. With `below`, every file below the
    // folder `path`.
    void forget(const WatchHandlerState& state, const std::string& path, bool below = false);
    // Ends every wait; nothing is imported afterwards.
    void stop();

    // Files waiting, for tests and the benchmark.
    std::size_t waiting() const;

private:
    struct Arrival;
    struct Directory;
    struct Taken;
    enum class Look { Import, Wait, Unfinished, Drop };

    Directory& directory_locked(const WatchHandlerState& state);
    void arm_locked(const std::shared_ptr<const WatchHandlerState>& state, Arrival& arrival, const std::string& path);
    boost::asio::awaitable<void> wait(std::shared_ptr<const WatchHandlerState> state, std::string path,
                                      std::uint64_t timer);
    std::optional<std::chrono::steady_clock::duration> on_timer(const WatchHandlerState& state, const std::string& path,
                                                                std::uint64_t timer);
    boost::asio::awaitable<void> drain_on_lane(std::shared_ptr<const WatchHandlerState> state);
    void drain(const std::shared_ptr<const WatchHandlerState>& state);
    std::vector<Taken> take(const WatchHandlerState& state);
    Look look(const Taken& file, const std::optional<FileStamp>& now);
    void forget_taken(const Taken& file);
    void rearm(const Taken& file, bool whole, std::chrono::steady_clock::duration after, int attempts);
    void import_batch(const std::shared_ptr<const WatchHandlerState>& state, std::vector<Taken>& batch);
    void queue_tagging(const WatchHandlerState& state, std::int64_t image_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Directory>> directories_;  // by library uuid and id
    std::uint64_t serial_ = 0;
    bool stopped_ = false;
};

std::shared_ptr<Arrivals> make_arrivals();

// The watcher's own lane: two threads for every database and file step of the watch events.
boost::asio::thread_pool& watcher_lane();

// `util::blocking` on the watcher's lane.
template <class F>
boost::asio::awaitable<util::Joined<util::detail::BlockingResult<F>>> on_watcher_lane(F fn) {
    return util::blocking_on(watcher_lane(), std::move(fn));
}

}  // namespace mirrowdale::services
