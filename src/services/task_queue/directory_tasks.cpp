/*
 * Runs the four directory and file tasks of the queue, each as a coroutine that reads its payload,
 * hands the slow work to a blocking job and waits for it. The jobs hold pointers into the run, the
 * context and the coroutine's own locals, which stay valid because the coroutine is suspended
 * until the job ends; the caller must keep context and run alive just as long. A scan with fast
 * import queues the completion task that finishes its work. Work that cannot be done now, such as
 * on an offline drive, ends as success, while a missing required field is an error.
 */
#include "services/task_queue/directory_tasks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "services/task_queue/complete_imports.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/extract_metadata.hpp"
#include "services/task_queue/image_task_store.hpp"
#include "services/task_queue/log_target.hpp"
#include "services/task_queue/scan_task.hpp"
#include "services/task_queue/upload_task.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;
using util::json;

// A plain function, so that it can also be handed to TRY_WITH as the converter of an error
// message.
ApiError internal_error(std::string message) { return ApiError::internal(std::move(message)); }

}  // namespace

asio::awaitable<TaskOutcome> run_scan_directory(const TaskQueueContext& context, const TaskRun& run) {
    const auto directory_id = payload_integer(run.payload, "directory_id");
    if (!directory_id) co_return std::unexpected(internal_error("Missing directory_id"));
    const auto directory_path = payload_text(run.payload, "directory_path");
    if (!directory_path) co_return std::unexpected(internal_error("Missing directory_path"));
    // Success rather than an error, and no completion task is queued, since nothing was scanned.
    if (!drive_available(*directory_path)) {
        util::log::info(kLogTarget, "[TaskQueue] Skipping scan for directory #{} — drive offline", *directory_id);
        co_return TaskOutcome{};
    }
    // A payload without flags scans subfolders, imports fast and cleans nothing: removing records
    // of deleted files has to be asked for.
    const ScanRequest request{.directory_path = *directory_path,
                              .directory_id = *directory_id,
                              .recursive = payload_bool(run.payload, "recursive").value_or(true),
                              .clean_deleted = payload_bool(run.payload, "clean_deleted").value_or(false),
                              .fast_import = payload_bool(run.payload, "fast_import").value_or(true),
                              .readers = std::nullopt};
    const ScanRequest* scan = &request;
    const db::Library* library = run.library.get();
    // Captures stay pointers: see process_next_task.
    auto job = [&context, library, scan] { return scan_directory_task(context, *library, *scan); };
    auto joined_scan = co_await util::blocking(std::move(job));
    // A failed scan leaves here, before any completion task is queued for it.
    CO_TRY_OK(joined(std::move(joined_scan)));
    if (!request.fast_import) co_return TaskOutcome{};

    // A missing library is passed on as JSON null, which json_extract reads as SQL NULL; the claim
    // and cancel queries then take it as 'primary', the same as a missing key.
    auto library_id = payload_text(run.payload, "library_id");
    const json completion{{"directory_id", request.directory_id},
                          {"directory_path", request.directory_path},
                          {"library_id", library_id ? json(*library_id) : json(nullptr)}};
    CO_TRY_OK(enqueue_task(context, TaskType::CompleteDirectoryImports, completion, priority::kCompleteImports));
    co_return TaskOutcome{};
}

asio::awaitable<TaskOutcome> run_complete_imports(const TaskQueueContext& context, const TaskRun& run) {
    const auto directory_id = payload_integer(run.payload, "directory_id");
    if (!directory_id) co_return std::unexpected(internal_error("Missing directory_id"));
    // The path is optional here, unlike in the scan, as it serves only the drive check; without
    // one the pass simply runs.
    if (auto path = payload_text(run.payload, "directory_path"); path && !drive_available(*path)) {
        util::log::info(kLogTarget, "[TaskQueue] Skipping complete_imports for directory #{} — drive offline",
                        *directory_id);
        co_return TaskOutcome{};
    }
    const db::Library* library = run.library.get();
    // The token is watched inside the job, so a cancel reaches the pass while this coroutine is
    // still waiting. A cancelled pass comes back as success.
    const CancelToken* token = &run.token;
    const std::int64_t dir = *directory_id;
    auto job = [&context, library, token, dir] { return run_complete_directory_imports(context, *library, *token, dir); };
    auto result = co_await util::blocking(std::move(job));
    co_return joined(std::move(result));
}

asio::awaitable<TaskOutcome> run_verify_files(const TaskQueueContext& context, const TaskRun& run) {
    const auto directory_id = payload_integer(run.payload, "directory_id");
    // The library-wide request queues an empty payload: there is nothing to verify by directory.
    if (!directory_id) co_return TaskOutcome{};
    const db::Library* library = run.library.get();
    const util::Clock* clock = context.clock;
    const std::int64_t dir = *directory_id;
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from.
    auto job = [library, clock, dir]() -> TaskOutcome {
        TRY_WITH(counts, verify_directory_files(*library, dir, *clock), internal_error);
        util::log::info(kLogTarget, "[TaskQueue] Verify complete: {} verified, {} deleted, {} offline", counts.verified,
                        counts.deleted, counts.drive_offline);
        return {};
    };
    auto result = co_await util::blocking(std::move(job));
    co_return joined(std::move(result));
}

// Settles the file path first, then completes the import if the payload asks for it, then
// extracts. A failed completion ends the task with its error, so nothing is extracted from an
// image whose import is unfinished.
asio::awaitable<TaskOutcome> run_extract_metadata(const TaskQueueContext& context, const TaskRun& run) {
    const auto image_id = payload_integer(run.payload, "image_id");
    const auto directory_id = payload_integer(run.payload, "directory_id");
    std::string path = payload_text(run.payload, "image_path").value_or("");
    const db::Library* library = run.library.get();
    // The payload's path wins; the store is asked only when there is none and both ids are known.
    if (path.empty() && image_id && directory_id && context.image_store) {
        const ImageTaskStore* store = context.image_store.get();
        const std::int64_t dir = *directory_id, image = *image_id;
        auto lookup = [store, library, dir, image] { return store->first_existing_file_path(*library, dir, image); };
        auto found = co_await util::blocking(std::move(lookup));
        // A failed look-up is treated like one that found no file: the path stays empty.
        if (found && *found) path = std::move(**found);
    }
    if (payload_bool(run.payload, "complete_import").value_or(false) && image_id && directory_id) {
        // The job reads `path` through this pointer, so the string must not be moved or changed
        // until the wait below is over.
        const std::string* file = &path;
        const std::int64_t dir = *directory_id, image = *image_id;
        auto complete = [library, file, dir, image]() -> TaskOutcome {
            auto done = upload_task(*library, *file, image, dir);
            if (!done) return std::unexpected(internal_error(done.error()));
            return {};
        };
        auto joined_completion = co_await util::blocking(std::move(complete));
        auto completed = joined(std::move(joined_completion));
        if (!completed) co_return completed;
    }
    // A file that has gone since it was recorded has nothing to read: retrying cannot bring it back.
    std::error_code ec;
    // The error-code form of status does not throw, so an unreachable path cannot end the
    // coroutine with an exception. The test for the image id also guards the dereference below.
    if (!image_id || path.empty() || !std::filesystem::exists(std::filesystem::status(path, ec)))
        co_return TaskOutcome{};
    // The directory stays optional: extraction goes ahead without one, whereas completing an
    // import needs it.
    const std::optional<std::int64_t> dir = directory_id;
    const std::int64_t image = *image_id;
    // This is the last use of the path, so the job can take it over instead of pointing to it.
    auto extract = [library, dir, image, file = std::move(path)]() -> TaskOutcome {
        auto done = extract_metadata_task(*library, image, dir, file);
        if (!done) return std::unexpected(internal_error(done.error()));
        return {};
    };
    auto result = co_await util::blocking(std::move(extract));
    co_return joined(std::move(result));
}

}  // namespace mirrowdale::services::task_queue
