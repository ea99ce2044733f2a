#pragma once
// The thumbnail pass that completes fast imports: several threads share one list of images that
// lack a thumbnail, each taking the next position from an atomic counter, so every image is
// handled by exactly one thread and no lock is needed.
//
// Per image it writes the thumbnail (an existing one is kept), then announces "image_updated"
// with `thumbnail_ready` telling whether a thumbnail is really in place, and every fifth image
// and at the last one a "task_progress" of the pass. A failed thumbnail does not stop the pass.
// A stop request lets each thread finish the image in hand, send its events and take no other;
// a pass that is not stopped sends exactly one progress event with processed equal to total.
//
// A file still being written (a clip copied in, a download) gives no picture yet. A failure is
// remembered for the content only once its file has stopped changing: a file that changed during
// the attempt, or was changed within `quiet` before it, is tried again at the end of the pass once
// it has been left alone for `quiet`, for at most `settle_limit`; one still changing then is left
// for the next pass, unremembered.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "services/events/events.hpp"
#include "services/media/media_probe.hpp"

namespace mirrowdale::services {

// One image that needs a thumbnail.
struct PendingThumbnail {
    std::int64_t image_id = 0;
    std::string file_hash;
    std::string original_path;
};

// The shared state of one pass, owned by the caller for as long as its threads run.
struct ThumbnailPhase {
    ThumbnailPhase(std::span<const PendingThumbnail> pending, std::filesystem::path thumbnails_folder,
                   std::int64_t directory_id, std::string library_id, EventBus& events, std::stop_token stop,
                   MediaTools& tools = media_tools())
        : pending(pending), total(pending.size()), thumbnails_folder(std::move(thumbnails_folder)),
          directory_id(directory_id), library_id(std::move(library_id)), events(events), stop(std::move(stop)),
          tools(tools) {}

    std::span<const PendingThumbnail> pending;
    std::atomic<std::size_t> next_index{0};
    std::atomic<std::size_t> processed{0};
    std::size_t total;                       // the count the progress events report
    std::filesystem::path thumbnails_folder;  // already created by the caller
    std::int64_t directory_id;
    std::string library_id;
    EventBus& events;
    std::stop_token stop;
    MediaTools& tools;
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds settle_limit{30000};
    // Positions in `pending` whose file was still changing when its thumbnail failed.
    std::mutex unsettled_mutex;
    std::vector<std::size_t> unsettled;
};

// The work of one thread of the pass; returns when the list is used up or a stop is requested.
void run_thumbnail_phase(ThumbnailPhase& phase);

// Tries the files that were still changing again as they settle (see above); returns when all are
// done, the limit has passed or a stop is requested.
void retry_unsettled_thumbnails(ThumbnailPhase& phase);

// Runs the pass on `threads` threads (1 to 8), waits for all of them, then retries the unsettled.
void run_thumbnail_workers(ThumbnailPhase& phase, unsigned threads);

}  // namespace mirrowdale::services
