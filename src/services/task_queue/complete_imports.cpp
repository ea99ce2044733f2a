/*
 * Finishes what a fast import left out, in passes that run strictly one after the other:
 * thumbnails on several threads, then hashes and video measurements image by image, then the
 * queueing of follow-up tasks. Each pass reads its own work list, and the list of the hashing pass
 * is used again to find files that carry generation settings. For each image the slow look-up in
 * complete_one is kept apart from the short write in write_completion, so that no connection waits
 * on a file. A cancelled run returns success early and queues no follow-up tasks.
 */
#include "services/task_queue/complete_imports.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "services/media/media_files.hpp"
#include "services/media/media_probe.hpp"
#include "services/media/thumbnail_phase.hpp"
#include "services/metadata/generation_metadata.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/log_target.hpp"
#include "services/task_queue/start.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;

namespace {

namespace fs = std::filesystem;
using util::ApiError;
using util::json;

constexpr std::string_view kTaskType = "complete_directory_imports";

// One usable file record per image: present, and not on a drive that is away.
constexpr std::string_view kThumbnailCandidates =
    "SELECT i.id, i.file_hash, MIN(f.original_path) FROM images i "
    "JOIN image_files f ON f.image_id = i.id "
    "WHERE f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline' "
    "GROUP BY i.id ORDER BY i.id";

// An image with several files still gives one row, with MIN choosing the same path each time the
// files are the same.
constexpr std::string_view kHashingCandidates =
    "SELECT i.id, i.file_hash, i.perceptual_hash, i.width, i.duration, MIN(f.original_path) FROM images i "
    "JOIN image_files f ON f.image_id = i.id "
    "WHERE f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline' "
    "AND (i.perceptual_hash IS NULL OR i.width IS NULL) "
    "GROUP BY i.id ORDER BY i.id";

// The flags tell which columns were filled when the row was read; complete_one uses them to skip
// work and write_completion to leave stored values alone.
struct HashingCandidate {
    std::int64_t id = 0;
    std::string file_hash;
    bool has_perceptual_hash = false;
    bool has_width = false;
    bool has_duration = false;
    std::string original_path;
};

// Any error of the look-up counts as absent, not just a missing file, and none is thrown.
bool present(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// The counts belong to the named phase, so processed starts again from 0 when "hashing" follows
// "thumbnails".
void progress(const TaskQueueContext& context, const db::Library& library, std::int64_t directory_id,
              std::uint64_t processed, std::uint64_t total, std::string_view phase) {
    broadcast_event(context.events->library_events, "task_progress",
                    json{{"task_type", kTaskType}, {"directory_id", directory_id}, {"library_id", library.uuid},
                         {"processed", processed}, {"total", total}, {"phase", phase}});
}

db::Result<std::vector<PendingThumbnail>> thumbnail_work(db::Connection& connection, const fs::path& thumbnails) {
    TRY(rows, db::query_all(connection, kThumbnailCandidates, [](db::Statement& st) -> std::optional<PendingThumbnail> {
            // MIN gives NULL when none of the image's files has a path. Without a hash there is no
            // thumbnail name and without a path no source, so such a row is dropped.
            if (st.column_is_null(1) || st.column_is_null(2)) return std::nullopt;
            return PendingThumbnail{st.column_int64(0), st.column_string(1), st.column_string(2)};
        }));
    std::vector<PendingThumbnail> work;
    for (auto& item : rows) {
        if (!item) continue;
        // A hash starting 0123456789abcdef gives "0123456789abcdef.webp"; a shorter hash is used
        // whole. This must stay the name the thumbnail pass writes, or each run would find the
        // same thumbnails missing again.
        const auto name = fmt::format("{}.webp", std::string_view(item->file_hash).substr(0, 16));
        if (!present(thumbnails / name) && present(item->original_path)) work.push_back(std::move(*item));
    }
    return work;
}

db::Result<std::vector<HashingCandidate>> hashing_work(db::Connection& connection) {
    TRY(rows, db::query_all(connection, kHashingCandidates, [](db::Statement& st) -> std::optional<HashingCandidate> {
            if (st.column_is_null(1) || st.column_is_null(5)) return std::nullopt;
            return HashingCandidate{st.column_int64(0),    st.column_string(1),   !st.column_is_null(2),
                                    !st.column_is_null(3), !st.column_is_null(4), st.column_string(5)};
        }));
    std::vector<HashingCandidate> work;
    for (auto& item : rows)
        if (item) work.push_back(std::move(*item));
    return work;
}

// The perceptual hash another directory of the library already holds for this content. Asked with
// no connection of our own directory held: two directories' tasks asking each other's pools at
// once must not each wait on what the other holds.
std::optional<std::string> borrowed_perceptual_hash(const db::Library& library, std::int64_t directory_id,
                                                    const std::string& file_hash) {
    // Copying is only a shortcut, so a directory whose database cannot be opened or queried is
    // passed over like one without the hash. The first hash found wins, and each connection goes
    // back before the next directory is tried.
    for (auto other : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        if (other == directory_id) continue;
        auto pool = db::get_directory_db(library.directory_dbs, other);
        if (!pool) continue;
        auto connection = pool->get();
        if (!connection) continue;
        auto found = db::query_one(
            connection->get(),
            "SELECT perceptual_hash FROM images WHERE file_hash = ?1 AND perceptual_hash IS NOT NULL LIMIT 1",
            [](db::Statement& st) { return st.column_string(0); }, file_hash);
        // The outer test is for a failed query, the inner one for a query that found no row.
        if (found && *found) return std::move(**found);
    }
    return std::nullopt;
}

// processed also counts images whose file has gone, perceptual_hashes counts copied and computed
// ones alike, and video_probes counts attempts, including those that gave nothing.
struct HashingCounts {
    std::uint32_t processed = 0, perceptual_hashes = 0, video_probes = 0;
};

// What one image lacks, found from the file (and other directories) without holding a connection.
struct Completion {
    // Nothing here means either that the image already had a hash or that none could be obtained;
    // in both cases the column is left as it is.
    std::optional<std::string> perceptual_hash;
    std::optional<MediaProbe> probe;
};

// Touches only the file and the other directories' databases; the result is handed to
// write_completion. A failed hash or probe is no error, it just leaves that part empty.
Completion complete_one(const db::Library& library, std::int64_t directory_id, const HashingCandidate& image,
                        HashingCounts& counts) {
    Completion found;
    const bool video = is_video_file(image.original_path);
    if (!image.has_perceptual_hash) {
        found.perceptual_hash = borrowed_perceptual_hash(library, directory_id, image.file_hash);
        if (!found.perceptual_hash) found.perceptual_hash = sample_file_hash(image.original_path);
        if (found.perceptual_hash) ++counts.perceptual_hashes;
    }
    // One probe supplies width, height and duration together, so it runs if either flag is unset.
    // Other images are not measured here.
    if (video && (!image.has_width || !image.has_duration)) {
        found.probe = probe_media_info(image.original_path);
        ++counts.video_probes;
    }
    return found;
}

// Writes what was found for one image, on a connection borrowed for the writes alone.
util::ApiResult<void> write_completion(db::DbPool& pool, const HashingCandidate& image, const Completion& found) {
    // Returns before borrowing, so an image with nothing to store costs no connection.
    if (!found.perceptual_hash && !found.probe) return {};
    TRY_WITH(connection, pool.get(), util::pool_error);
    if (found.perceptual_hash) {
        TRY_DB_OK(db::execute_bound(*connection, "UPDATE images SET perceptual_hash = ?1 WHERE id = ?2",
                                    *found.perceptual_hash, image.id));
    }
    // The width stands for both dimensions: a row that has one keeps its width and height, even
    // when the probe ran for the duration alone.
    if (found.probe && !image.has_width) {
        TRY_DB_OK(db::execute_bound(*connection, "UPDATE images SET width = ?1, height = ?2 WHERE id = ?3",
                                    static_cast<std::int64_t>(found.probe->displayed_width()),
                                    static_cast<std::int64_t>(found.probe->displayed_height()), image.id));
    }
    if (found.probe && !image.has_duration) {
        TRY_DB_OK(db::execute_bound(*connection, "UPDATE images SET duration = ?1 WHERE id = ?2", found.probe->duration,
                                    image.id));
    }
    return {};
}

// Whether a new file carries an image generator's settings, which nothing else would read: the
// extraction only runs on request, and a user who drops such a picture in expects its prompt.
bool carries_generation_data(const std::string& path) {
    // If the reader gives no chunks, the file counts as carrying no settings and no task is queued
    // for it.
    auto chunks = metadata::read_png_text_chunks(path);
    return chunks && (chunks->contains("parameters") || metadata::has_comfyui_prompt(*chunks));
}

util::ApiResult<std::int64_t> queue_generation_reads(const TaskQueueContext& context, const db::Library& library,
                                                     std::int64_t directory_id,
                                                     const std::vector<HashingCandidate>& imported) {
    std::int64_t queued = 0;
    for (const auto& image : imported) {
        if (!carries_generation_data(image.original_path)) continue;
        // The payload has no "complete_import" flag, so run_extract_metadata goes straight to the
        // extraction, and with the path given it needs no look-up of its own.
        TaskPayload payload = {{"directory_id", directory_id},
                               {"image_id", image.id},
                               {"image_path", image.original_path},
                               {"library_id", library.uuid}};
        // A failure ends the loop and the whole task with an error. Only reads that were really
        // added are counted.
        TRY(inserted, enqueue_task(context, TaskType::ExtractMetadata, payload, 1, true, image.id));
        if (inserted) ++queued;
    }
    return queued;
}

}  // namespace

// With 16 processors and no setting the answer is 8, with a setting of 2 it is 2, and with neither
// known it is 4. The clamp is done in 64 bits before the cast, so a huge setting becomes 8 rather
// than wrapping to some small number.
unsigned thumbnail_thread_count(const std::optional<std::string>& environment, std::optional<unsigned> processors) {
    std::uint64_t count = processors.value_or(4);
    if (environment) {
        if (auto chosen = parse_worker_count(*environment)) count = *chosen;
    }
    return static_cast<unsigned>(std::clamp<std::uint64_t>(count, 1, 8));
}

util::ApiResult<void> run_complete_directory_imports(const TaskQueueContext& context, const db::Library& library,
                                                       const CancelToken& token, std::int64_t directory_id) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
    const fs::path thumbnails = library.root / "thumbnails";
    std::error_code ignored;
    // A folder that already exists is no error. Any other failure is not reported here and does
    // not keep the hashing pass from running.
    fs::create_directories(thumbnails, ignored);

    // A connection is borrowed for each read and write only: the thumbnail pass, probes and the
    // look into other directories run with none of ours held.
    auto read_work = [&](auto&& read) -> util::ApiResult<decltype(read(std::declval<db::Connection&>()))> {
        TRY_WITH(connection, pool.get(), util::pool_error);
        return read(*connection);
    };
    // The result has two layers: the outer one fails when no connection could be borrowed, the
    // inner one when the query failed. Each is unwrapped with its own macro so that the right
    // message comes out.
    TRY(read_thumbnails, read_work([&](db::Connection& c) { return thumbnail_work(c, thumbnails); }));
    TRY_DB(work, std::move(read_thumbnails));
    if (!work.empty()) {
        util::log::info(kLogTarget, "[TaskQueue] Directory #{}: {} images need thumbnails", directory_id, work.size());
        progress(context, library, directory_id, 0, work.size(), "thumbnails");
    }
    const char* env = std::getenv("MIRROWDALE_TASK_QUEUE_WORKERS");
    // The standard library answers 0 when it cannot tell, which is passed on as unknown rather
    // than as a count.
    const unsigned hw = std::thread::hardware_concurrency();
    ThumbnailPhase phase(work, thumbnails, directory_id, library.uuid, *context.events, token.stop_token());
    run_thumbnail_workers(phase, thumbnail_thread_count(env ? std::optional<std::string>(env) : std::nullopt,
                                                        hw > 0 ? std::optional<unsigned>(hw) : std::nullopt));
    // Checked after the threads are joined, since a stopped thumbnail pass would otherwise run on
    // into the hashing.
    if (token.is_cancelled()) {
        util::log::info(kLogTarget, "[TaskQueue] Complete imports cancelled during thumbnail pass");
        return {};
    }

    // Read only after the thumbnails are done, so images completed in the meantime are no longer
    // in the list.
    TRY(read_rows, read_work([](db::Connection& c) { return hashing_work(c); }));
    TRY_DB(rows, std::move(read_rows));
    const std::uint64_t total = rows.size();
    progress(context, library, directory_id, 0, total, "hashing");
    HashingCounts counts;
    for (const auto& image : rows) {
        if (token.is_cancelled()) {
            util::log::info(kLogTarget, "[TaskQueue] Complete imports cancelled during hashing pass");
            return {};
        }
        // The list may be old by the time an image's turn comes. A file that has gone is still
        // counted, as processed could not reach the total otherwise, and its empty columns make it
        // a candidate again next time.
        if (!present(image.original_path)) {
            ++counts.processed;
            continue;
        }
        // complete_one is an argument, so it has finished before write_completion borrows its
        // connection; the reading and probing thus hold none of this directory's.
        TRY_OK(write_completion(pool, image, complete_one(library, directory_id, image, counts)));
        ++counts.processed;
        // With 23 images whose files are all present, events go out at 10, 20 and 23.
        if (counts.processed % 10 == 0 || counts.processed == total)
            progress(context, library, directory_id, counts.processed, total, "hashing");
    }
    util::log::info(kLogTarget,
                    "[TaskQueue] Complete imports for directory #{}: {} thumbnails, {} perceptual hashes, {} video probes",
                    directory_id, phase.processed.load(), counts.perceptual_hashes, counts.video_probes);

    TRY(reads, queue_generation_reads(context, library, directory_id, rows));
    if (reads > 0)
        util::log::info(kLogTarget, "[TaskQueue] Queued {} generation-metadata reads for directory #{}", reads,
                        directory_id);

    // This comes last, once the thumbnails and hashes are in place. An error here fails the task,
    // but the results already written stay, so a repeat finds less to do.
    if (context.queue_age_detection) {
        TRY(queued, context.queue_age_detection(context, library, directory_id));
        if (queued > 0)
            util::log::info(kLogTarget, "[TaskQueue] Queued {} age-detection tasks after thumbnails for directory #{}",
                            queued, directory_id);
    }
    return {};
}

}  // namespace mirrowdale::services::task_queue
