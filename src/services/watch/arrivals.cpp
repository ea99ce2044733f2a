#include "services/watch/arrivals.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/directory_counts.hpp"
#include "db/error_kind.hpp"
#include "services/import/import_retries.hpp"
#include "services/import/importer.hpp"
#include "services/import/known_files.hpp"
#include "services/import/whole_media.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/log_target.hpp"
#include "services/watch/open_writers.hpp"
#include "util/background_priority.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<const WatchHandlerState>;

namespace {

constexpr int kCompletionPriority = 200;
constexpr int kTaggingPriority = 0;
// Files of one directory imported in one transaction.
constexpr std::size_t kBatch = 256;

std::string directory_key(const WatchHandlerState& state) {
    return fmt::format("{}\n{}", state.library->uuid, state.directory_id);
}

// The wait before the next try of an import that failed for a reason that passes: the step,
// doubled with each failed try, up to thirty steps (15 s in the product). A disk that stays full
// is looked at again at that pace for as long as the file waits.
constexpr int kLongestRetrySteps = 30;
std::chrono::milliseconds retry_delay(const WatcherTimings& timings, int attempt) {
    const auto ceiling = timings.busy_retry_step * kLongestRetrySteps;
    auto delay = timings.busy_retry_step;
    for (int i = 1; i < attempt && delay < ceiling; ++i) delay *= 2;
    return std::min(delay, ceiling);
}

std::string file_name_of(const std::string& path) {
    auto name = last_path_component(std::filesystem::path(path));
    return name ? lossy_path_text(*name) : path;
}

bool same_stamp(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) {
    return a && b && a->size == b->size && a->modified == b->modified;
}

// A file that another name already held before this one was made: a symbolic link or a further
// hard link. Its writer, if any, was done before; no close will be told of it here.
bool made_whole(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

// How a waiting file is told of again under a new name: as it was known.
ArrivalKind kind_of(bool found, bool whole) {
    if (found) return ArrivalKind::Found;
    return whole ? ArrivalKind::Whole : ArrivalKind::Begun;
}

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// The error of a task that could not be queued, or nothing.
std::optional<std::string> enqueue(const WatchHandlerState& state, std::string_view type, const nlohmann::json& payload,
                                   int priority) {
    const auto& enqueue = state.context->enqueue_task;
    if (!enqueue) return std::nullopt;
    // A task skipped as equal to a waiting one is what is wanted; a failure leaves the work to the
    // guardians and the next completion of the directory.
    auto queued = enqueue(type, payload, priority);
    if (queued) return std::nullopt;
    util::log::warn(kLogTarget, "[Watcher] Could not queue {} for directory {}: {}", type, state.directory_id,
                    queued.error());
    return queued.error();
}

// The completion of the directory's new imports (thumbnails, probes) queued; the error when it
// could not be, for a reason that passes.
std::optional<std::string> queue_completion(const WatchHandlerState& state) {
    auto failed = enqueue(state, "complete_directory_imports",
                          completion_payload(state.directory_id, state.library->uuid), kCompletionPriority);
    if (failed && db::is_transient(*failed)) return failed;
    return std::nullopt;
}

// Files recorded while the main database could not take the completion's task (its disk full):
// the task is asked for again, later each time, until it is queued; then the directory is counted
// again, as the steps of its counts failed too, and the files leave the card's list.
asio::awaitable<void> complete_later(StatePtr state, std::vector<std::string> paths) {
    for (int attempt = 1;; ++attempt) {
        co_await util::sleep_for(retry_delay(state->context->timings, attempt));
        if (state->ended->load()) break;
        const WatchHandlerState* held = state.get();
        auto work = [held] {
            if (queue_completion(*held)) return false;
            db::recount_directory(*held->library, held->directory_id);
            return true;
        };
        auto queued = co_await on_watcher_lane(std::move(work));
        if (!queued || *queued) break;
    }
    for (const auto& path : paths) clear_import_retry(state->library->root, state->directory_id, path);
}

}  // namespace

struct Arrivals::Arrival {
    StatePtr state;
    std::optional<FileStamp> stamp;  // at the last event
    bool whole = false;              // no writer is known to be at work
    bool found = false;              // found with its folder: its writers are asked before the import
    Clock::time_point first_seen, due;
    int attempts = 0;          // imports that failed for a reason that passes
    bool unfinished = false;   // closed, but not whole by its own structure yet
    bool timing = false;       // a timer waits for it
    std::uint64_t timer = 0;   // which one
    bool queued = false;       // on its directory's ready list
    std::uint64_t serial = 0;  // changes with every event
};

struct Arrivals::Directory {
    std::unordered_map<std::string, Arrival> files;
    std::deque<std::string> ready;
    bool draining = false;
};

struct Arrivals::Taken {
    StatePtr state;
    std::string path;
    std::optional<FileStamp> stamp;
    std::uint64_t serial = 0;
    int attempts = 0;
    bool found = false;
    Clock::time_point first_seen;
    bool unfinished = false;
};

Arrivals::Directory& Arrivals::directory_locked(const WatchHandlerState& state) {
    auto& slot = directories_[directory_key(state)];
    if (!slot) slot = std::make_unique<Directory>();
    return *slot;
}

void Arrivals::arm_locked(const StatePtr& state, Arrival& arrival, const std::string& path) {
    if (arrival.timing || arrival.queued) return;  // the timer or the drain will see the new due time
    arrival.timing = true;
    arrival.timer = ++serial_;
    spawn_watch_task(state, wait(state, path, arrival.timer));
}

void Arrivals::note(const StatePtr& state, const std::string& path, ArrivalKind kind) {
    auto stamp = read_file_stamp(path);
    if (!stamp) return;  // gone again, or no regular file
    const bool whole_now = kind == ArrivalKind::Whole || (kind == ArrivalKind::Begun && made_whole(path)) ||
                           (kind == ArrivalKind::Found && open_writers(path) != Writers::Some);
    const auto& timings = state->context->timings;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto& directory = directory_locked(*state);
    auto [it, added] = directory.files.try_emplace(path);
    Arrival& arrival = it->second;
    if (added) arrival.first_seen = now;
    arrival.state = state;
    arrival.stamp = stamp;
    // A change of metadata alone keeps what was known of the writer; of a file not seen before it
    // tells of none.
    if (kind != ArrivalKind::Touched || added) {
        arrival.whole = kind == ArrivalKind::Touched || whole_now;
        // A close seen by the watch says what there is to know of the writer.
        arrival.found = kind == ArrivalKind::Found;
    }
    arrival.due = now + (arrival.whole ? timings.settle : timings.recheck);
    arrival.attempts = 0;
    arrival.serial = ++serial_;
    arm_locked(state, arrival, path);
}

bool Arrivals::moved(const StatePtr& state, const std::string& from, const std::string& to) {
    std::optional<Arrival> carried;
    {
        std::lock_guard lock(mutex_);
        auto& directory = directory_locked(*state);
        auto it = directory.files.find(from);
        if (it == directory.files.end()) return false;
        carried = std::move(it->second);
        directory.files.erase(it);
    }
    // Renamed while its writer still had it open, the file keeps waiting for that writer.
    note(state, to, kind_of(carried->found, carried->whole));
    std::lock_guard lock(mutex_);
    auto& files = directory_locked(*state).files;
    if (auto it = files.find(to); it != files.end()) it->second.first_seen = carried->first_seen;
    return true;
}

void Arrivals::moved_folder(const StatePtr& state, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, ArrivalKind>> carried;
    {
        std::lock_guard lock(mutex_);
        auto& files = directory_locked(*state).files;
        for (auto it = files.begin(); it != files.end();) {
            if (!below(it->first, from)) {
                ++it;
                continue;
            }
            carried.emplace_back(to + it->first.substr(from.size()), kind_of(it->second.found, it->second.whole));
            it = files.erase(it);
        }
    }
    for (const auto& [path, kind] : carried) note(state, path, kind);
}

void Arrivals::forget(const WatchHandlerState& state, const std::string& path, bool whole_folder) {
    std::lock_guard lock(mutex_);
    auto found = directories_.find(directory_key(state));
    if (found == directories_.end()) return;
    auto& files = found->second->files;
    clear_import_retry(state.library->root, state.directory_id, path, whole_folder);
    if (!whole_folder) {
        files.erase(path);
        return;
    }
    std::erase_if(files, [&](const auto& entry) { return entry.first == path || below(entry.first, path); });
}

void Arrivals::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [key, directory] : directories_) directory->files.clear();
}

std::size_t Arrivals::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, directory] : directories_) count += directory->files.size();
    return count;
}

// --- the waits -------------------------------------------------------------------------------

asio::awaitable<void> Arrivals::wait(StatePtr state, std::string path, std::uint64_t timer) {
    auto self = shared_from_this();
    while (auto pause = on_timer(*state, path, timer)) co_await util::sleep_for(*pause);
}

// How long the timer of a file sleeps next; nothing once it has handed the file on or let it go.
std::optional<Clock::duration> Arrivals::on_timer(const WatchHandlerState& timer_state, const std::string& path,
                                                  std::uint64_t timer) {
    const auto now = Clock::now();
    std::unique_lock lock(mutex_);
    auto found = directories_.find(directory_key(timer_state));
    if (found == directories_.end()) return std::nullopt;
    Directory& directory = *found->second;
    auto it = directory.files.find(path);
    if (it == directory.files.end() || !it->second.timing || it->second.timer != timer) return std::nullopt;
    Arrival& arrival = it->second;
    if (stopped_ || arrival.state->ended->load()) {
        clear_import_retry(arrival.state->library->root, arrival.state->directory_id, path);
        directory.files.erase(it);
        return std::nullopt;
    }
    if (now < arrival.due) return arrival.due - now;
    const auto& timings = arrival.state->context->timings;
    if (!arrival.whole) {
        if (now - arrival.first_seen < timings.give_up) {
            arrival.due = now + timings.recheck;
            return timings.recheck;
        }
        util::log::info(kLogTarget,
                        "[Watcher] {} is still being written after {} minutes; the next scan of directory {} "
                        "takes it in",
                        lossy_path_text(path),
                        std::chrono::duration_cast<std::chrono::minutes>(timings.give_up).count(),
                        arrival.state->directory_id);
        directory.files.erase(it);
        return std::nullopt;
    }
    arrival.timing = false;
    arrival.queued = true;
    directory.ready.push_back(path);
    if (!directory.draining) {
        directory.draining = true;
        StatePtr state = arrival.state;
        lock.unlock();
        spawn_watch_task(state, drain_on_lane(state));
    }
    return std::nullopt;
}

// --- the looks and imports, on the lane --------------------------------------------------------

asio::awaitable<void> Arrivals::drain_on_lane(StatePtr state) {
    auto self = shared_from_this();
    auto drain_work = [self, state] { self->drain(state); };
    auto drained = co_await on_watcher_lane(std::move(drain_work));
    if (!drained) util::log::error(kLogTarget, "[Watcher] Task error: {}", drained.error());
}

void Arrivals::drain(const StatePtr& state) {
    // The lane does only this; requests come first.
    util::lower_this_thread_priority();
    for (;;) {
        auto taken = take(*state);
        if (taken.empty()) return;
        std::vector<Taken> batch;
        for (auto& file : taken) {
            auto now = read_file_stamp(file.path);
            switch (look(file, now)) {
                case Look::Import:
                    batch.push_back(std::move(file));
                    break;
                case Look::Wait:
                    // Written to since the last event, with no close yet: a writer is at it.
                    file.stamp = now;
                    rearm(file, false, file.state->context->timings.recheck, 0);
                    break;
                case Look::Unfinished:
                    // Closed between chunks by its writer: the rest is waited for as for a file
                    // still being written, then it comes in as what it is.
                    if (!file.unfinished)
                        util::log::info(kLogTarget, "[Watcher] {} is not whole yet; waiting for the rest",
                                        lossy_path_text(file.path));
                    file.unfinished = true;
                    rearm(file, true, file.state->context->timings.recheck, file.attempts);
                    break;
                case Look::Drop:
                    forget_taken(file);
                    break;
            }
        }
        // A file told of again meanwhile waits for its own turn; the others leave the list now, so
        // an event during their import starts a wait of its own.
        {
            std::lock_guard lock(mutex_);
            auto& files = directory_locked(*state).files;
            std::erase_if(batch, [&](const Taken& file) {
                auto it = files.find(file.path);
                if (it == files.end() || it->second.serial != file.serial) return true;
                files.erase(it);
                return false;
            });
        }
        if (!batch.empty()) import_batch(state, batch);
    }
}

std::vector<Arrivals::Taken> Arrivals::take(const WatchHandlerState& state) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto& directory = directory_locked(state);
    std::vector<Taken> taken;
    while (!stopped_ && !directory.ready.empty() && taken.size() < kBatch) {
        std::string path = std::move(directory.ready.front());
        directory.ready.pop_front();
        auto it = directory.files.find(path);
        if (it == directory.files.end() || !it->second.queued) continue;
        Arrival& arrival = it->second;
        arrival.queued = false;
        // Told of again while it stood in line: it waits out its new settle time first.
        if (!arrival.whole || arrival.due > now) {
            arm_locked(arrival.state, arrival, path);
            continue;
        }
        taken.push_back({arrival.state, std::move(path), arrival.stamp, arrival.serial, arrival.attempts, arrival.found,
                         arrival.first_seen, arrival.unfinished});
    }
    if (taken.empty()) directory.draining = false;
    return taken;
}

Arrivals::Look Arrivals::look(const Taken& file, const std::optional<FileStamp>& now) {
    if (file.state->ended->load()) return Look::Drop;
    // An operation of the program moving or replacing the file records it itself.
    const auto& claims = file.state->context->claims;
    if (claims && claims->is_claimed(file.path)) return Look::Drop;
    if (!now) return Look::Drop;  // gone, or no regular file any more
    if (!same_stamp(now, file.stamp)) return Look::Wait;
    // Still for the settle time, but a writer of a found file may only have paused.
    if (file.found && open_writers(file.path) == Writers::Some) return Look::Wait;
    // Still and closed, yet its own structure may say a part is missing. Past the time a growing
    // file is given, it is imported as it is: damaged, and the directory's card names it.
    if (media_wholeness(file.path) == Wholeness::Incomplete) {
        const auto give_up = file.state->context->timings.give_up;
        if (Clock::now() - file.first_seen < give_up) return Look::Unfinished;
        util::log::warn(kLogTarget, "[Watcher] {} is still not whole after {} s; importing it as it is",
                        lossy_path_text(file.path), std::chrono::duration_cast<std::chrono::seconds>(give_up).count());
    }
    return Look::Import;
}

void Arrivals::forget_taken(const Taken& file) {
    clear_import_retry(file.state->library->root, file.state->directory_id, file.path);
    std::lock_guard lock(mutex_);
    auto& files = directory_locked(*file.state).files;
    if (auto it = files.find(file.path); it != files.end() && it->second.serial == file.serial) files.erase(it);
}

void Arrivals::rearm(const Taken& file, bool whole, Clock::duration after, int attempts) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto& directory = directory_locked(*file.state);
    auto [it, added] = directory.files.try_emplace(file.path);
    Arrival& arrival = it->second;
    if (!added && arrival.serial != file.serial) return;  // told of again meanwhile: that wait stands
    if (added) {
        arrival.first_seen = now;
        arrival.serial = ++serial_;
        arrival.found = file.found;
    }
    arrival.state = file.state;
    arrival.stamp = file.stamp;
    arrival.whole = whole;
    arrival.due = now + after;
    arrival.attempts = attempts;
    arrival.unfinished = arrival.unfinished || file.unfinished;
    arm_locked(file.state, arrival, file.path);
}

void Arrivals::import_batch(const StatePtr& state, std::vector<Taken>& batch) {
    if (const auto& gate = state->context->before_import) gate();
    std::vector<std::string> paths;
    for (const auto& file : batch) paths.push_back(lossy_path_text(file.path));
    ImportContext context{*state->context->events};
    context.main_library = state->context->libraries ? state->context->libraries->primary().get() : nullptr;
    auto answers = paths.size() == 1 ? std::vector<std::expected<ImportOutcome, std::string>>{import_file(
                                           context, *state->library, paths[0], state->directory_id, true)}
                                     : import_files(context, *state->library, paths, state->directory_id, true);
    std::vector<std::string> imported;
    const auto& root = state->library->root;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& answer = answers[i];
        // A failure that passes (the disk full, an I/O error, the database busy) is tried again,
        // later each time, for as long as it lasts; meanwhile the directory's card names the file.
        // Every other answer ends the file's wait.
        if (!answer && db::is_transient(answer.error())) {
            const int attempt = batch[i].attempts + 1;
            const auto delay = retry_delay(state->context->timings, attempt);
            // Told once; a disk that stays full would otherwise fill the log with the same line.
            const auto level = attempt == 1 ? util::log::Level::Warn : util::log::Level::Debug;
            util::log::write(level, kLogTarget,
                             fmt::format("[Watcher] Import of {} failed ({}), retrying in {}ms (attempt {})", paths[i],
                                         answer.error(), delay.count(), attempt));
            note_import_retry(root, state->directory_id, batch[i].path, retry_reason(answer.error()));
            rearm(batch[i], true, delay, attempt);
            continue;
        }
        clear_import_retry(root, state->directory_id, batch[i].path);
        if (answer) {
            if (answer->status != ImportStatus::Imported) continue;
            imported.push_back(batch[i].path);
            if (answer->message == import_messages::kContentUpdated) {
                util::log::info(kLogTarget, "[Watcher] Updated: {} (its content changed)", file_name_of(paths[i]));
            } else {
                util::log::info(kLogTarget, "[Watcher] Imported: {}", file_name_of(paths[i]));
            }
            if (answer->retag && answer->image_id) queue_tagging(*state, *answer->image_id);
            continue;
        }
        util::log::error(kLogTarget, "[Watcher] Import error for {}: {}", paths[i], answer.error());
    }
    if (imported.empty()) return;
    if (auto failed = queue_completion(*state)) {
        for (const auto& path : imported) note_import_retry(root, state->directory_id, path, retry_reason(*failed));
        spawn_watch_task(state, complete_later(state, std::move(imported)));
    }
}

void Arrivals::queue_tagging(const WatchHandlerState& state, std::int64_t image_id) {
    (void)enqueue(
        state, "tag",
        nlohmann::json{
            {"directory_id", state.directory_id}, {"image_id", image_id}, {"library_id", state.library->uuid}},
        kTaggingPriority);
}

std::shared_ptr<Arrivals> make_arrivals() { return std::make_shared<Arrivals>(); }

asio::thread_pool& watcher_lane() {
    // Never destroyed: a watcher task may still be on its way when the process ends.
    static auto* lane = new asio::thread_pool(2);
    return *lane;
}

}  // namespace mirrowdale::services
