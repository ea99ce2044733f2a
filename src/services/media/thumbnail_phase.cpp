#include "services/media/thumbnail_phase.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "services/media/media_files.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "services/media/thumbnails.hpp"

namespace mirrowdale::services {
namespace {

constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kProgressEvery = 5;

bool make_thumbnail(ThumbnailPhase& phase, const PendingThumbnail& item) {
    auto destination = phase.thumbnails_folder / thumbnail_file_name(item.file_hash);
    // Another import or pass may have written it meanwhile; the content is the same.
    if (thumbnail_exists(destination)) return true;
    // A content that failed before is not decoded again.
    const auto library_root = phase.thumbnails_folder.parent_path();
    if (thumbnail_failed(library_root, item.file_hash)) return false;
    std::filesystem::path source(item.original_path);
    bool made = is_video_file(source) ? generate_video_thumbnail(source, destination, kImportThumbnailSize, phase.tools)
                                      : generate_image_thumbnail(source, destination, kImportThumbnailSize);
    if (!made) remember_thumbnail_failure(library_root, item.file_hash, source);
    return made;
}

}  // namespace

void run_thumbnail_phase(ThumbnailPhase& phase) {
    while (!phase.stop.stop_requested()) {
        std::size_t position = phase.next_index.fetch_add(1);
        if (position >= phase.pending.size()) return;
        const PendingThumbnail& item = phase.pending[position];
        bool ready = make_thumbnail(phase, item);
        std::size_t n = phase.processed.fetch_add(1) + 1;
        broadcast_event(phase.events.library_events, "image_updated",
                        nlohmann::json{{"directory_id", phase.directory_id},
                                       {"image_id", item.image_id},
                                       {"thumbnail_ready", ready}});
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
    threads = std::clamp(threads, 1u, kMaxThreads);
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&phase] { run_thumbnail_phase(phase); });
}

}  // namespace mirrowdale::services
