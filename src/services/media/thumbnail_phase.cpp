/*
 * Makes the missing thumbnails of a directory on several threads and reports each result as an
 * event. Workers claim positions from a shared atomic index; each attempt ends as ready, failed or
 * unsettled, and unsettled positions are parked in a list under a mutex. Once all workers have
 * been joined, the calling thread polls the parked files and gives each a last attempt when it has
 * settled.
 */
#include "services/media/thumbnail_phase.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "services/media/media_files.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "services/media/thumbnails.hpp"
#include "util/background_priority.hpp"

namespace mirrowdale::services {
namespace {

constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kProgressEvery = 5;

// What stat said of a file at one moment; equal stamps are taken to mean it did not change in
// between. The default value stands for a file that cannot be found.
struct FileStamp {
    bool present = false;
    off_t size = 0;
    std::chrono::system_clock::time_point modified;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return {true, st.st_size,
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

// Left alone for `quiet`: present, and not modified within it.
bool settled(const FileStamp& stamp, std::chrono::milliseconds quiet) {
    return stamp.present && std::chrono::system_clock::now() - stamp.modified >= quiet;
}

// MayWait lets a failure be parked for later; Final has to end as Ready or Failed.
enum class Attempt { Final, MayWait };
enum class Made { Ready, Failed, Unsettled };

Made make_thumbnail(ThumbnailPhase& phase, std::size_t position, Attempt attempt) {
    const PendingThumbnail& item = phase.pending[position];
    auto destination = phase.thumbnails_folder / thumbnail_file_name(item.file_hash);
    // Another import or pass may have written it meanwhile; the content is the same.
    if (thumbnail_exists(destination)) return Made::Ready;
    // A content that failed before is not decoded again.
    const auto library_root = phase.thumbnails_folder.parent_path();
    if (thumbnail_failed(library_root, item.file_hash)) return Made::Failed;
    std::filesystem::path source(item.original_path);
    // Taken before decoding, so that a write during the attempt shows up as a difference
    // afterwards.
    const auto before = stamp_of(source);
    bool made = is_video_file(source) ? generate_video_thumbnail(source, destination, kImportThumbnailSize, phase.tools)
                                      : generate_image_thumbnail(source, destination, kImportThumbnailSize);
    if (made) return Made::Ready;
    const auto after = stamp_of(source);
    // With `quiet` at 2000 ms, a file modified 1.5 s ago is parked, while one untouched for 10 s
    // is remembered as failed. A file that is gone falls through, and remember_thumbnail_failure
    // then refuses to record it.
    if (attempt == Attempt::MayWait && after.present && (after != before || !settled(after, phase.quiet))) {
        std::lock_guard lock(phase.unsettled_mutex);
        phase.unsettled.push_back(position);
        return Made::Unsettled;
    }
    remember_thumbnail_failure(library_root, item.file_hash, source);
    return Made::Failed;
}

void announce(ThumbnailPhase& phase, const PendingThumbnail& item, bool ready) {
    broadcast_event(
        phase.events.library_events, "image_updated",
        nlohmann::json{{"directory_id", phase.directory_id}, {"image_id", item.image_id}, {"thumbnail_ready", ready}});
}

}  // namespace

void run_thumbnail_phase(ThumbnailPhase& phase) {
    while (!phase.stop.stop_requested()) {
        // The stop request is checked before claiming, so a claimed position is always worked on.
        // Each thread's last claim may lie past the end, which only makes it return.
        std::size_t position = phase.next_index.fetch_add(1);
        if (position >= phase.pending.size()) return;
        const PendingThumbnail& item = phase.pending[position];
        // A file still changing is announced once its retry has settled it.
        const Made made = make_thumbnail(phase, position, Attempt::MayWait);
        // Parked images count as processed too, so progress can reach the total before the retry
        // starts. Each thread gets its own n, so a total of 12 gives events at 5, 10 and 12, once
        // each.
        std::size_t n = phase.processed.fetch_add(1) + 1;
        if (made != Made::Unsettled) announce(phase, item, made == Made::Ready);
        if (n % kProgressEvery == 0 || n == phase.total) {
            broadcast_event(phase.events.library_events, "task_progress",
                            nlohmann::json{{"directory_id", phase.directory_id},
                                           {"library_id", phase.library_id},
                                           {"phase", "thumbnails"},
                                           {"processed", n},
                                           {"task_type", "complete_directory_imports"},
                                           {"total", phase.total}});
        }
    }
}

void run_thumbnail_workers(ThumbnailPhase& phase, unsigned threads) {
    // 0 becomes 1 and 20 becomes 8.
    threads = std::clamp(threads, 1u, kMaxThreads);
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&phase] {
            util::lower_this_thread_priority();
            run_thumbnail_phase(phase);
        });
    // The retry takes the parked list once, so every worker must have finished adding to it.
    for (auto& worker : workers) worker.join();
    retry_unsettled_thumbnails(phase);
}

void retry_unsettled_thumbnails(ThumbnailPhase& phase) {
    constexpr auto kPoll = std::chrono::milliseconds(200);
    // A steady clock keeps the limit independent of changes to the system time. It is tested
    // between rounds, so attempts within a round can run past it.
    const auto deadline = std::chrono::steady_clock::now() + phase.settle_limit;
    std::vector<std::size_t> waiting;
    {
        std::lock_guard lock(phase.unsettled_mutex);
        waiting.swap(phase.unsettled);
    }
    while (!waiting.empty() && !phase.stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
        std::erase_if(waiting, [&](std::size_t position) {
            const PendingThumbnail& item = phase.pending[position];
            const auto stamp = stamp_of(item.original_path);
            // Returning false keeps the position for another round. After a stop request no
            // further file is tried; those still present stay in the list and are announced as not
            // ready below.
            if (stamp.present && (!settled(stamp, phase.quiet) || phase.stop.stop_requested())) return false;
            // A file gone meanwhile fails unremembered (the watcher drops its record).
            announce(phase, item, stamp.present && make_thumbnail(phase, position, Attempt::Final) == Made::Ready);
            return true;
        });
    }
    // Still changing when the pass ends: no thumbnail yet, and the next pass tries again.
    for (auto position : waiting) announce(phase, phase.pending[position], false);
}

}  // namespace mirrowdale::services
