/*
 * Runs the two queue tasks that send an image to an add-on and store what it answers. Both take
 * ids from the task payload, settle on a file path, pass videos over, check that the add-on runs,
 * post JSON to it and hand the parsed result to the image store on the blocking pool. They differ
 * in strictness: tagging reports a missing file or an unavailable add-on as an error, while age
 * detection ends without one in those cases. Neither keeps state between runs; everything comes
 * from the context and the run.
 */
#include "services/task_queue/addon_tasks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "services/media/media_files.hpp"
#include "services/task_queue/addon_http.hpp"
#include "services/task_queue/image_task_store.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;
using util::json;

constexpr std::string_view kTagger = "auto-tagger";
constexpr std::string_view kAgeDetector = "age-detector";
// Bounds how much of an error reply ends up in the task's error message.
constexpr std::size_t kMaxTaggerBodyChars = 2048;

ApiError fail(std::string message) { return ApiError::internal(std::move(message)); }

// Without an add-on manager the default state applies, "NotInstalled" and not running, so tagging
// fails and age detection is skipped.
AddonRunState status_of(const TaskQueueContext& context, std::string_view id) {
    return context.addons ? context.addons->addon_status(id) : AddonRunState{};
}

std::optional<std::string> base_url_of(const TaskQueueContext& context, std::string_view id) {
    return context.addons ? context.addons->addon_base_url(id) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> headers_of(const TaskQueueContext& context, std::string_view id) {
    return context.addons ? context.addons->addon_headers(id) : std::vector<std::pair<std::string, std::string>>{};
}

// Any error from the status call counts as absence, a folder that may not be searched as well as a
// missing file. The type is not checked, so a directory passes.
bool exists(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

std::optional<std::int64_t> integer_member(const json& answer, std::string_view key) {
    return payload_integer(answer, key);
}

// Runs a look-up of the store on the blocking pool.  Captures stay plain pointers and ids.
asio::awaitable<std::optional<std::string>> existing_path(const ImageTaskStore* store, const db::Library* library,
                                                          std::int64_t directory_id, std::int64_t image_id) {
    // No store means no path, which the caller treats like a file that was not found.
    if (store == nullptr) co_return std::nullopt;
    auto lookup = [store, library, directory_id, image_id] {
        return store->first_existing_file_path(*library, directory_id, image_id);
    };
    auto found = co_await util::blocking(std::move(lookup));
    // A look-up that brought back no result from the pool is folded into "no path" instead of
    // being reported.
    co_return found ? std::move(*found) : std::nullopt;
}

}  // namespace

// Each unmet requirement becomes an error that names the directory and image where they are known.
// `context` and `run` are references used across the awaits, so the caller must keep both alive
// until the task ends.
asio::awaitable<TaskOutcome> run_tag_task(const TaskQueueContext& context, const TaskRun& run) {
    const auto image_id = payload_integer(run.payload, "image_id");
    if (!image_id) co_return std::unexpected(fail("Missing image_id in tag task"));
    const auto directory_id = payload_integer(run.payload, "directory_id");
    if (!directory_id) co_return std::unexpected(fail("Missing directory_id in tag task"));
    const ImageTaskStore* store = context.image_store.get();
    if (store == nullptr) co_return std::unexpected(fail("Automatic tag storage is not available"));
    const db::Library* library = run.library.get();
    const std::int64_t dir = *directory_id, image = *image_id;

    auto find = [store, library, dir, image] { return store->find_available_file(*library, dir, image); };
    auto found_joined = co_await util::blocking(std::move(find));
    CO_TRY(found, joined(std::move(found_joined)));
    const std::string path = std::move(found);
    // The path is tested again here so that a missing file is reported as not found, before any
    // add-on is asked.
    if (!exists(path))
        co_return std::unexpected(ApiError::not_found(
            fmt::format("Tag task file is missing for directory {}, image {}: {}", dir, image, path)));
    // Comes before the status check, so a video's task succeeds with no tags stored even while the
    // tagger is stopped.
    if (is_video_file(path)) co_return TaskOutcome{};

    auto status = status_of(context, kTagger);
    if (!status.running)
        co_return std::unexpected(fail(fmt::format("Auto Tagger is not running for directory {}, image {} (status: {})",
                                                   dir, image, status.display)));
    // Status and address are two separate questions, and the add-on may stop between them; a
    // running status alone does not promise a URL.
    auto base_url = base_url_of(context, kTagger);
    if (!base_url)
        co_return std::unexpected(fail(fmt::format("Auto Tagger URL is unavailable for directory {}, image {}", dir, image)));

    // Built apart from the await (src/README.md, "Coroutines and g++ 12").
    std::string request = util::to_compact(json{{"file_path", path}, {"image_id", image}});
    auto answer = co_await post_json(*base_url, std::string("/predict"), std::move(request), std::chrono::seconds(60),
                                   headers_of(context, kTagger));
    if (!answer)
        co_return std::unexpected(fail(
            fmt::format("Failed to reach Auto Tagger for directory {}, image {}: {}", dir, image, answer.error())));
    if (!answer->success())
        co_return std::unexpected(fail(fmt::format("Auto Tagger returned {} for directory {}, image {}: {}",
                                                   answer->status_line, dir, image,
                                                   cut_chars(answer->body, kMaxTaggerBodyChars))));
    auto parsed = util::parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(fail(fmt::format("Failed to parse Auto Tagger response for directory {}, image {}: {}",
                                                   dir, image, parsed.error())));
    // The checks run in this order because the member is only looked up once the answer is known
    // to be an object that has it. An empty array passes and is handed to the store; a null or a
    // string under "tags" fails.
    if (!parsed->is_object() || !parsed->contains("tags") || !(*parsed)["tags"].is_array())
        co_return std::unexpected(
            fail(fmt::format("Auto Tagger response omitted tags for directory {}, image {}", dir, image)));
    // Points into `parsed`, which stays in this coroutine's frame until the store call below has
    // been awaited.
    const json* tags = &(*parsed)["tags"];

    auto persist = [store, library, dir, image, tags] { return store->store_auto_tags(*library, dir, image, *tags); };
    auto stored_joined = co_await util::blocking(std::move(persist));
    CO_TRY_OK(joined(std::move(stored_joined)));
    util::log::info(kLogTarget, "[TaskQueue] Tagged directory #{} image #{} with {} automatic tags", dir, image,
                    tags->size());
    co_return TaskOutcome{};
}

// Add-on trouble is not a task failure here: when it is stopped, unreachable or answers outside
// 200 to 299, the task ends successfully with nothing stored. Errors remain for a missing
// image_id, an unparseable answer, an absent store and a failed save. directory_id may be missing.
asio::awaitable<TaskOutcome> run_age_detect_task(const TaskQueueContext& context, const TaskRun& run) {
    const auto image_id = payload_integer(run.payload, "image_id");
    if (!image_id) co_return std::unexpected(fail("Missing image_id in age_detect task"));
    const auto directory_id = payload_integer(run.payload, "directory_id");
    const ImageTaskStore* store = context.image_store.get();
    const std::int64_t image = *image_id;

    std::string path = payload_text(run.payload, "image_path").value_or("");
    // The store is asked only when the payload has no path. A path that is given but no longer
    // exists is not looked up anew; the task ends with the warning below.
    if (path.empty() && directory_id)
        path = (co_await existing_path(store, run.library.get(), *directory_id, image)).value_or("");
    if (path.empty() || !exists(path)) {
        util::log::warn(kLogTarget, "[TaskQueue] Age detect task for image #{}: file not found at '{}'", image, path);
        co_return TaskOutcome{};
    }
    if (is_video_file(path)) co_return TaskOutcome{};
    if (!status_of(context, kAgeDetector).running) {
        util::log::info(kLogTarget, "[TaskQueue] Skipping age detect for image #{} (age-detector not running)", image);
        co_return TaskOutcome{};
    }
    auto base_url = base_url_of(context, kAgeDetector);
    if (!base_url) co_return TaskOutcome{};

    std::string request = util::to_compact(json{{"file_path", path}});
    auto answer = co_await post_json(*base_url, std::string("/detect"), std::move(request), std::chrono::seconds(120),
                                   headers_of(context, kAgeDetector));
    if (!answer) {
        util::log::warn(kLogTarget, "[TaskQueue] Failed to reach age-detector for image #{}: {}", image, answer.error());
        co_return TaskOutcome{};
    }
    if (!answer->success()) {
        util::log::warn(kLogTarget, "[TaskQueue] age-detector returned {} for image #{}: {}", answer->status_line, image,
                        answer->body);
        co_return TaskOutcome{};
    }
    auto parsed = util::parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(
            fail(fmt::format("Failed to parse age-detector response for image #{}: {}", image, parsed.error())));

    AgeDetection detection;
    // Absent members do not fail the task. An answer of {"num_faces": 2, "min_age": 31} gives two
    // faces, a minimum of 31, no maximum and an empty age text.
    detection.num_faces = integer_member(*parsed, "num_faces").value_or(0);
    detection.min_age = integer_member(*parsed, "min_age");
    detection.max_age = integer_member(*parsed, "max_age");
    detection.detected_ages = payload_text(*parsed, "detected_ages").value_or("");
    // Keeps the whole answer, including members that are not read above.
    detection.raw = util::to_compact(*parsed);
    // Without a directory there is no database to address, so the result is dropped. Standing
    // before the store check, this makes an absent store an error only when there is something to
    // save.
    if (!directory_id) co_return TaskOutcome{};
    if (store == nullptr) co_return std::unexpected(fail("Age detection storage is not available"));

    const db::Library* library = run.library.get();
    const std::int64_t dir = *directory_id;
    // `detection` lives in the coroutine frame, so the pointer holds while the pool thread reads
    // it.
    const AgeDetection* result = &detection;
    auto save = [store, library, dir, image, result] { return store->store_age_detection(*library, dir, image, *result); };
    auto saved_joined = co_await util::blocking(std::move(save));
    CO_TRY_OK(joined(std::move(saved_joined)));
    co_return TaskOutcome{};
}

}  // namespace mirrowdale::services::task_queue
