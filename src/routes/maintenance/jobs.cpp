// POST /api/library/tag-untagged[?directory_id=]: one tagging task per image without a tag.
// POST /api/library/detect-ages: one age-detection task per image.
//
// Both walk the primary library's directory databases and answer how many tasks they queued.
// A task already waiting or running for the same image is not queued again.  The tasks go in
// through the queue's bulk writer: its per-image check is an index look-up and the rows go in in
// batches of one transaction each, so queueing a hundred thousand images costs a few seconds
// whatever the queue already holds, and the workers are woken after each batch.  A directory named by the client that has no database is no work:
// nothing is opened or created for it.  One hidden from the client is answered the same way, so
// that it cannot be told from a directory that is not there, and none of its images is queued.

#include <vector>

#include "db/directory_db.hpp"
#include "db/maintenance_reads.hpp"
#include "routes/maintenance/jobs.hpp"
#include "routes/maintenance/log_target.hpp"
#include "routes/prelude.hpp"
#include "server/joined_response.hpp"
#include "server/query_fields.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/task_types.hpp"
#include "state/lookups.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::maintenance {

namespace {

using ImageIds = db::Result<std::vector<std::int64_t>> (*)(db::Connection&);

ApiResult<> queue_for_images(const state::AppState& state, services::task_queue::TaskType type, ImageIds select,
                             std::optional<std::int64_t> only,
                             const std::optional<boost::asio::ip::tcp::endpoint>& peer = std::nullopt) {
    const auto& primary = *state->libraries->primary();
    const auto& folder = primary.directory_dbs.directories_folder();
    std::vector<std::int64_t> ids;
    if (only) {
        TRY(visible, state::client_visible_directories(state, peer, primary));
        if (visible.admits(*only) && state::directory_db_exists(folder, *only)) ids.push_back(*only);
    } else {
        ids = db::list_directory_db_ids(folder);
    }
    // No connection of the queue's database is an error of the request, not a count of nothing.
    if (auto probe = primary.pool.get(); !probe) return std::unexpected(util::pool_error(probe.error()));
    const auto context = state::task_queue_context(state);
    std::int64_t queued = 0;
    for (auto directory : ids) {
        std::vector<services::task_queue::ImageTask> tasks;
        {
            auto pool = db::get_directory_db(primary.directory_dbs, directory);
            if (!pool) continue;
            auto connection = pool->get();
            if (!connection) continue;
            TRY_DB(images, select(connection->get()));
            for (auto image : images) tasks.push_back({json{{"directory_id", directory}, {"image_id", image}}, image});
        }
        auto outcome = services::task_queue::enqueue_image_tasks(context, type, tasks,
                                                                 services::task_queue::priority::kRequestedByClient);
        for (const auto& failed : outcome.failed)
            util::log::warn(kLogTarget, "[LibraryJobs] Could not queue {} {} tasks of directory #{}: {}", failed.count,
                            services::task_queue::task_type_word(type), directory, failed.error);
        queued += outcome.queued;
    }
    return json{{"queued", queued}};
}

boost::asio::awaitable<http::Response> queue_tag_untagged(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"directory_id"});
    if (!fields) co_return std::move(fields.error());
    auto directory = fields->integer("directory_id");
    if (!directory) co_return std::move(directory.error());
    auto work = [state, only = *directory, peer = request.peer] {
        return queue_for_images(state, services::task_queue::TaskType::Tag, db::untagged_image_ids, only, peer);
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> queue_detect_ages(http::Request&, state::AppState& state) {
    auto work = [state] {
        return queue_for_images(state, services::task_queue::TaskType::AgeDetect, db::every_image_id, std::nullopt);
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace

void register_job_routes(server::Router& router) {
    router.post("/api/library/tag-untagged", queue_tag_untagged);
    router.post("/api/library/detect-ages", queue_detect_ages);
}

}  // namespace mirrowdale::routes::maintenance
