// POST /api/directories/{directory_id}/reextract-metadata: reads the generation metadata of every
// file of a directory again, after its reading settings or its files changed.  The route reads no
// file itself: it queues one extract-metadata task per existing file record and answers at once;
// the queue's per-image check keeps an overlapping request from queueing a file twice.  The tasks
// go in through the queue's bulk writer, a few thousand to a transaction, so a directory of a
// hundred thousand files is queued in seconds.

#include <string>
#include <utility>
#include <vector>

#include "db/directory_db.hpp"
#include "db/directory_records.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/log_target.hpp"
#include "routes/prelude.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/task_types.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

ApiResult<json> queue_metadata_reextraction(const state::AppState& state,
                                            const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                            const db::LibraryRef& library, std::int64_t directory_id) {
    TRY_OK(require_visible_directory(state, peer, *library, directory_id));
    // library.db goes back before the directory's connection is waited for.
    TRY_OK(read_directory_row(*library, directory_id));

    TRY_WITH(pool, db::get_directory_db(library->directory_dbs, directory_id), ApiError::internal);
    std::vector<db::ImageFilePath> files;
    {
        // Given back before the queue's database is waited for.
        TRY_WITH(directory, pool.get(), pool_error);
        TRY_DB(existing, db::existing_image_files(directory.get()));
        files = std::move(existing);
    }

    std::vector<services::task_queue::ImageTask> tasks;
    tasks.reserve(files.size());
    for (const auto& file : files)
        tasks.push_back({json{{"directory_id", directory_id},
                              {"image_id", file.image_id},
                              {"image_path", file.path},
                              {"library_id", library->uuid}},
                         file.image_id});
    auto outcome = services::task_queue::enqueue_image_tasks(state::task_queue_context(state),
                                                             services::task_queue::TaskType::ExtractMetadata, tasks,
                                                             services::task_queue::priority::kMetadataReextract);
    for (const auto& failed : outcome.failed)
        for (auto i = failed.first; i < failed.first + failed.count; ++i)
            util::log::warn(kLogTarget, "[ReextractMetadata] Failed to enqueue task for image #{}: {}",
                            tasks[i].image_id, failed.error);
    const auto queued = outcome.queued;
    return json{{"directory_id", directory_id},
                {"message", fmt::format("Queued metadata extraction for {} images", queued)},
                {"queued", queued},
                {"total_images", files.size()}};
}

}  // namespace

asio::awaitable<http::Response> reextract_directory_metadata(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [state, peer = req.peer, library = std::move(target->library), id = target->directory_id] {
        return queue_metadata_reextraction(state, peer, library, id);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
