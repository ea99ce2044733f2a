#pragma once
// The words every enqueuer, runner and client shares: the kinds of background task, the states of
// a task row, the priorities callers queue at, and how a task's JSON payload is read.  The words
// are stored in `task_queue` and seen by clients, so they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::task_queue {

enum class TaskType {
    Tag,
    ScanDirectory,
    VerifyFiles,
    Upload,
    AgeDetect,
    ExtractMetadata,
    CompleteDirectoryImports,
};

// "tag", "scan_directory", "verify_files", "upload", "age_detect", "extract_metadata",
// "complete_directory_imports".
std::string_view task_type_word(TaskType type);
// Exact, case-sensitive comparison with the seven words.
std::optional<TaskType> parse_task_type(std::string_view word);

enum class TaskStatus { Pending, Processing, Completed, Failed, Cancelled };

// "pending", "processing", "completed", "failed", "cancelled".
std::string_view task_status_word(TaskStatus status);

// Larger runs first.
namespace priority {
inline constexpr std::int32_t kDirectoryScan = 300;
inline constexpr std::int32_t kCompleteImports = 200;
inline constexpr std::int32_t kAgeAfterImport = 10;
inline constexpr std::int32_t kRequestedByClient = 5;
inline constexpr std::int32_t kLibraryVerify = 1;
inline constexpr std::int32_t kMetadataReextract = 1;
inline constexpr std::int32_t kBackground = 0;
}  // namespace priority

// A task's payload (`TaskPayload`) is a JSON object; these read one member by the payload's
// rules.  A payload that is not an object has no members.
//   integer: a JSON integer that fits a signed 64-bit integer (5.0, "5", null do not count)
//   text:    a JSON string
//   boolean: JSON true or false
using TaskPayload = nlohmann::json;

std::optional<std::int64_t> payload_integer(const TaskPayload& payload, std::string_view key);
std::optional<std::string> payload_text(const TaskPayload& payload, std::string_view key);
std::optional<bool> payload_bool(const TaskPayload& payload, std::string_view key);

// The library a payload names: its `library_id` text, or "primary".
std::string payload_library_id(const TaskPayload& payload);

}  // namespace mirrowdale::services::task_queue
