/*
 * Runs one claimed task from its type word and payload to an outcome. run_task finds the library,
 * parses the type, drops work for a removed directory, then looks the runner up in a table indexed
 * by type and awaits it. drive_available stands apart from that path and probes the file system
 * for a watched directory.
 */
#include "services/task_queue/dispatch.hpp"

#include <system_error>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "services/task_queue/addon_tasks.hpp"
#include "services/task_queue/directory_tasks.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;

// The type does no work: it only checks its payload and says so.
asio::awaitable<TaskOutcome> run_upload_task(const TaskQueueContext&, const TaskRun& run) {
    auto image_id = payload_integer(run.payload, "image_id");
    if (!image_id) co_return std::unexpected(ApiError::internal("Missing image_id in upload task"));
    auto directory_id = payload_integer(run.payload, "directory_id");
    if (!directory_id) co_return std::unexpected(ApiError::internal("Missing directory_id in upload task"));
    util::log::info(kLogTarget, "[TaskQueue] Upload task processed for image #{} in directory #{}", *image_id,
                    *directory_id);
    co_return TaskOutcome{};
}

RunnerTable make_built_in() {
    RunnerTable table;
    table.set(TaskType::Upload, run_upload_task);
    table.set(TaskType::Tag, run_tag_task);
    table.set(TaskType::AgeDetect, run_age_detect_task);
    table.set(TaskType::ScanDirectory, run_scan_directory);
    table.set(TaskType::CompleteDirectoryImports, run_complete_imports);
    table.set(TaskType::VerifyFiles, run_verify_files);
    table.set(TaskType::ExtractMetadata, run_extract_metadata);
    return table;
}

// A payload without library_id means the primary library, just as the word "primary" does. Any
// other id has to be found among the libraries, or the task fails with a not-found error.
util::ApiResult<db::LibraryRef> resolve_library(const TaskQueueContext& context, const TaskPayload& payload) {
    auto id = payload_text(payload, "library_id");
    if (!id || *id == "primary") return context.libraries->primary();
    if (auto library = context.libraries->get_library(*id)) return library;
    return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found or not mounted", *id)));
}

// The error code decides, not the returned file type: a missing path sets it, and so does one
// whose metadata cannot be read.
bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

}  // namespace

// The static is built on the first call, safely even when threads race for it, and the reference
// stays good for the life of the program.
const RunnerTable& RunnerTable::built_in() {
    static const RunnerTable table = make_built_in();
    return table;
}

asio::awaitable<TaskOutcome> run_task(const TaskQueueContext& context, std::string_view task_type,
                                      const TaskPayload& payload, CancelToken token) {
    CO_TRY(library, resolve_library(context, payload));
    auto type = parse_task_type(task_type);
    if (!type) {
        util::log::warn(kLogTarget, "[TaskQueue] Unknown task type: {}", task_type);
        co_return TaskOutcome{};
    }
    // A directory removed while its task waited: there is nothing left to work on, and its
    // database is not to be made again.
    if (auto directory_id = payload_integer(payload, "directory_id");
        directory_id && library->directory_dbs.is_retired(*directory_id)) {
        util::log::info(kLogTarget, "[TaskQueue] Skipping {} task: directory #{} was removed", task_type,
                        *directory_id);
        co_return TaskOutcome{};
    }
    // A table in the context replaces the built-in one whole. A type it leaves unset is an empty
    // function, which is caught below before it is called.
    const auto& table = context.runners ? *context.runners : RunnerTable::built_in();
    const auto& runner = table.get(*type);
    if (!runner) co_return std::unexpected(ApiError::internal(fmt::format("No runner for task type {}", task_type)));
    // run lives in this coroutine's frame and holds payload by reference, so the caller's payload
    // has to outlive the await.
    TaskRun run{*type, payload, std::move(library), std::move(token)};
    try {
        auto outcome = co_await runner(context, run);
        co_return outcome;
    } catch (const std::exception& e) {
        co_return std::unexpected(ApiError::internal(fmt::format("Task join error: {}", e.what())));
    }
}

bool drive_available(const std::filesystem::path& path) {
    if (metadata_readable(path)) return true;
    // For /mnt/disk/photos this tries /mnt/disk, then /mnt, and stops before "/", which would
    // answer for any absolute path. A relative path ends at an empty parent.
    for (auto ancestor = path.parent_path(); !ancestor.empty() && ancestor != ancestor.root_path();
         ancestor = ancestor.parent_path()) {
        if (metadata_readable(ancestor)) return true;
    }
    return false;
}

}  // namespace mirrowdale::services::task_queue
