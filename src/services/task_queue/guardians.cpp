/*
 * Finds pictures that still lack tags or an age result and turns them into queue rows, driven by
 * two timed coroutines. Each loop sleeps, checks the queue's running flag and its add-on, then
 * runs one sweep on the blocking pool. A sweep lists directories from the library's database,
 * reads candidates from each directory's own database and passes them to enqueue_task. Connections
 * are scoped so that one is given back before another database is asked for. The tag side reads in
 * batches and keeps its place in a cursor owned by the loop; the age side reads everything without
 * a result each time.
 */
#include "services/task_queue/guardians.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/directory_db.hpp"
#include "services/media/media_files.hpp"
#include "services/task_queue/dispatch.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;
using util::pool_error;

namespace {

namespace asio = boost::asio;
using util::ApiError;

// "AND f.original_path NOT LIKE '%.mp4' ..." for every video extension (LIKE ignores ASCII case).
std::string video_exclusion() {
    std::string clause;
    // Each piece brings its own AND, so the clause can follow the last WHERE condition and an
    // empty extension list still leaves a valid query.
    for (auto ext : video_extensions()) clause += fmt::format(" AND f.original_path NOT LIKE '%.{}'", ext);
    return clause;
}

// Untagged pictures after the cursor, one row per picture with one of its usable files.
const std::string& untagged_query() {
    // Built once, on the first call. The exclusion sits before LIMIT takes effect: dropping videos
    // afterwards would let 50 of them use up a whole batch. COALESCE lets a NULL file_status pass,
    // since comparing NULL with 'drive_offline' would not be true and would lose the row.
    static const std::string sql = fmt::format(
        "SELECT i.id, MIN(f.original_path) FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE i.id > ?1 AND NOT EXISTS (SELECT 1 FROM image_tags t WHERE t.image_id = i.id) "
        "AND f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline'{} "
        "GROUP BY i.id ORDER BY i.id LIMIT {}",
        video_exclusion(), kTagGuardianBatch);
    return sql;
}

// Has no LIMIT and so needs no cursor: a picture leaves this result once age_detection_data is
// stored. GROUP BY gives one row per image, and SQLite takes the bare original_path from one of
// its matching files. Videos are still in the result; queue_age_detection drops them.
constexpr std::string_view kAgeQuery =
    "SELECT i.id, f.original_path\n"
    "         FROM images i\n"
    "         JOIN image_files f ON f.image_id = i.id\n"
    "         WHERE i.age_detection_data IS NULL\n"
    "           AND f.file_exists = 1\n"
    "           AND COALESCE(f.file_status, '') != 'drive_offline'\n"
    "         GROUP BY i.id";

struct WatchedDirectory {
    std::int64_t id = 0;
    std::string path;
    bool auto_tag = false;
};

// One image and the file path that goes into its task's payload.
struct Candidate {
    std::int64_t image_id = 0;
    std::string path;
};

// The rows of `sql` with an id and a path; a row without either is passed over.
template <class... V>
util::ApiResult<std::vector<Candidate>> read_candidates(db::Connection& connection, std::string_view sql,
                                                        const V&... values) {
    // Columns are read by position, so each query passed in must select the id first and the path
    // second.
    TRY_DB(rows, db::query_all(
                     connection, sql,
                     [](db::Statement& st) -> std::optional<Candidate> {
                         if (st.column_is_null(0) || st.column_is_null(1)) return std::nullopt;
                         return Candidate{st.column_int64(0), st.column_string(1)};
                     },
                     values...));
    return db::present_rows(std::move(rows));
}

// The connection goes back to the library's pool on return, before the sweep opens a directory's
// database. auto_tag is carried along rather than filtered on; tag_guardian_sweep tests it.
util::ApiResult<std::vector<WatchedDirectory>> enabled_directories(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(rows,
           db::query_all(connection.get(), "SELECT id, path, auto_tag FROM watch_directories WHERE enabled = 1",
                         [](db::Statement& st) -> std::optional<WatchedDirectory> {
                             if (st.column_is_null(0) || st.column_is_null(1)) return std::nullopt;
                             return WatchedDirectory{st.column_int64(0), st.column_string(1), st.column_int64(2) != 0};
                         }));
    return db::present_rows(std::move(rows));
}

// One directory's share of a tag sweep; the cursor moves past what was read, and back to the
// start once the directory's end is reached.
util::ApiResult<std::uint32_t> sweep_directory(const TaskQueueContext& context, const db::Library& library,
                                               const WatchedDirectory& directory, TagGuardianCursor& cursor) {
    auto pool = db::get_directory_db(library.directory_dbs, directory.id);
    // A directory whose database cannot be opened counts as nothing queued, so the sweep goes on
    // with the next one.
    if (!pool) return 0u;
    // The first visit creates the entry as 0, which makes the query start at id > 0.
    auto& after = cursor[{library.uuid, directory.id}];
    std::vector<Candidate> candidates;
    {
        // Given back before the queue's database is waited for.
        auto connection = pool->get();
        if (!connection) return 0u;
        // A failed read returns before the cursor moves, so the next sweep asks for the same
        // batch.
        TRY_SET(candidates, read_candidates(connection->get(), untagged_query(), after));
    }
    // A full batch means more may follow. With 120 untagged pictures, two sweeps read 50 each and
    // keep the last id, and the third reads 20 and resets to 0; with exactly 100, the third reads
    // none and resets. back() is reached only with at least 50 rows, so the vector is not empty
    // there.
    after = static_cast<std::int64_t>(candidates.size()) < kTagGuardianBatch ? 0 : candidates.back().image_id;

    std::uint32_t queued = 0;
    for (const auto& candidate : candidates) {
        if (is_video_file(candidate.path)) continue;
        TaskPayload payload = {{"directory_id", directory.id},
                               {"directory_path", directory.path},
                               {"image_id", candidate.image_id},
                               {"image_path", candidate.path},
                               {"library_id", library.uuid}};
        // The cursor has already moved, so a picture that fails here comes up again only after the
        // cursor has wrapped round. One failure is logged and the rest still go in; an answer of
        // false means no row was inserted and is not counted.
        auto inserted = enqueue_task(context, TaskType::Tag, payload, 0, true, candidate.image_id);
        if (!inserted)
            util::log::warn(kLogTarget, "[TagGuardian] Failed to enqueue tag task for image #{}: {}",
                            candidate.image_id, inserted.error().to_string());
        else if (*inserted)
            ++queued;
    }
    return queued;
}

// Without an add-on manager the answer is false, and neither loop sweeps.
bool addon_running(const TaskQueueContext& context, std::string_view id) {
    return context.addons && context.addons->addon_status(id).running;
}

}  // namespace

// A failure to list the directories, or to query one, ends the sweep with that error; rows queued
// before it stay queued.
util::ApiResult<std::uint32_t> tag_guardian_sweep(const TaskQueueContext& context, TagGuardianCursor& cursor) {
    std::uint32_t queued = 0;
    for (const auto& library : context.libraries->all_libraries()) {
        TRY(directories, enabled_directories(*library));
        for (const auto& directory : directories) {
            // A directory skipped here keeps its cursor entry and carries on from there once its
            // drive is back.
            if (!directory.auto_tag || !drive_available(directory.path)) continue;
            TRY(swept, sweep_directory(context, *library, directory, cursor));
            queued += swept;
        }
    }
    return queued;
}

util::ApiResult<std::int64_t> queue_age_detection(const TaskQueueContext& context, const db::Library& library,
                                                  std::int64_t directory_id) {
    {
        TRY_WITH(connection, library.pool.get(), pool_error);
        TRY_DB(enabled, db::query_one(
                            connection.get(), "SELECT auto_age_detect FROM watch_directories WHERE id = ?1",
                            [](db::Statement& st) { return st.column_int64(0) != 0; }, directory_id));
        // A directory without a row is an error, while one with the flag off is a plain 0; in both
        // cases its own database is not opened.
        if (!enabled) return std::unexpected(db_error("Query returned no rows"));
        if (!*enabled) return 0;
    }
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
    std::vector<Candidate> candidates;
    {
        TRY_WITH(connection, pool.get(), pool_error);
        TRY_SET(candidates, read_candidates(connection.get(), kAgeQuery));
    }
    std::int64_t queued = 0;
    for (const auto& candidate : candidates) {
        if (is_video_file(candidate.path)) continue;
        TaskPayload payload = {{"directory_id", directory_id},
                               {"image_id", candidate.image_id},
                               {"image_path", candidate.path},
                               {"library_id", library.uuid}};
        // Unlike the tag sweep, the first failed enqueue ends the call with its error. A picture
        // without a result is offered again on each call, so the count follows the answers, not
        // the number of candidates.
        TRY(inserted, enqueue_task(context, TaskType::AgeDetect, payload, 10, true, candidate.image_id));
        if (inserted) ++queued;
    }
    return queued;
}

util::ApiResult<void> age_guardian_sweep(const TaskQueueContext& context) {
    for (const auto& library : context.libraries->all_libraries()) {
        // Ids are collected first because queue_age_detection takes a connection from this same
        // pool, and holding one meanwhile could leave it waiting. It also reads the flag again, so
        // a directory switched off in between queues nothing.
        std::vector<std::int64_t> ids;
        {
            TRY_WITH(connection, library->pool.get(), pool_error);
            TRY_DB(rows, db::query_all(connection.get(),
                                       "SELECT id FROM watch_directories\n                     WHERE enabled = 1 AND "
                                       "auto_age_detect = 1",
                                       [](db::Statement& st) { return st.column_optional_int64(0); }));
            for (auto id : rows)
                if (id) ids.push_back(*id);
        }
        for (auto id : ids) TRY_OK(queue_age_detection(context, *library, id));
    }
    return {};
}

asio::awaitable<void> tag_guardian_loop(TaskQueueContext context, GuardianTimings timings) {
    util::log::info(kLogTarget, "[TaskQueue] Tag guardian started");
    // Lives in the coroutine frame, so places last from sweep to sweep and are forgotten when the
    // loop ends. Each sweep is awaited before the next begins, so the map needs no lock and the
    // captured references stay valid.
    TagGuardianCursor cursor;
    for (;;) {
        // Sleeping comes first, so nothing is swept at start, and a stop can take up to one
        // tag_interval to be noticed.
        co_await util::sleep_for(timings.tag_interval);
        if (!context.handle->running.load()) break;
        if (!addon_running(context, "auto-tagger")) {
            util::log::debug(kLogTarget, "[TagGuardian] auto-tagger addon not running, skipping sweep");
            continue;
        }
        auto work = [&context, &cursor] { return tag_guardian_sweep(context, cursor); };
        auto swept = joined(co_await util::blocking(std::move(work)));
        if (!swept) {
            util::log::error(kLogTarget, "[TaskQueue] Tag guardian error: {}", swept.error().to_string());
        } else if (*swept > 0) {
            util::log::info(kLogTarget, "[TagGuardian] Queued {} tag tasks for untagged images", *swept);
            // One wake-up serves the whole sweep, and only when it added rows.
            context.handle->wakeup.notify_all();
        }
    }
    util::log::info(kLogTarget, "[TaskQueue] Tag guardian stopped");
}

asio::awaitable<void> age_guardian_loop(TaskQueueContext context, GuardianTimings timings) {
    util::log::info(kLogTarget, "[TaskQueue] Age guardian started");
    co_await util::sleep_for(timings.age_first_wait);
    while (context.handle->running.load()) {
        if (addon_running(context, "age-detector")) {
            auto work = [&context] { return age_guardian_sweep(context); };
            auto swept = joined(co_await util::blocking(std::move(work)));
            if (!swept) util::log::error(kLogTarget, "[TaskQueue] Age guardian error: {}", swept.error().to_string());
        }
        // Reached on every pass, so a stopped add-on or a failed sweep also waits a full interval
        // before the next try.
        co_await util::sleep_for(timings.age_interval);
    }
    util::log::info(kLogTarget, "[TaskQueue] Age guardian stopped");
}

}  // namespace mirrowdale::services::task_queue
