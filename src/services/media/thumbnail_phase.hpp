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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>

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
};

// The work of one thread of the pass; returns when the list is used up or a stop is requested.
void run_thumbnail_phase(ThumbnailPhase& phase);

// Runs the pass on `threads` threads (1 to 8) and waits for all of them.
void run_thumbnail_workers(ThumbnailPhase& phase, unsigned threads);

}  // namespace mirrowdale::services
