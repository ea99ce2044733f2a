/*
 * Translates task types and statuses to their stored words, and reads typed members out of a
 * task's JSON payload. The payload readers share one lookup and check the JSON kind before
 * converting, so an absent or wrongly typed member gives nothing instead of an exception.
 */
#include "services/task_queue/task_types.hpp"

#include <array>
#include <limits>
#include <utility>

namespace mirrowdale::services::task_queue {

namespace {

// Serves both directions. The size must match the list: a spare slot would hold {Tag, ""}, and an
// empty word would then parse as Tag.
constexpr std::array<std::pair<TaskType, std::string_view>, 7> kTypeWords{{
    {TaskType::Tag, "tag"},
    {TaskType::ScanDirectory, "scan_directory"},
    {TaskType::VerifyFiles, "verify_files"},
    {TaskType::Upload, "upload"},
    {TaskType::AgeDetect, "age_detect"},
    {TaskType::ExtractMetadata, "extract_metadata"},
    {TaskType::CompleteDirectoryImports, "complete_directory_imports"},
}};

// Indexed by the enum's value, so the order must stay that of TaskStatus.
constexpr std::array<std::string_view, 5> kStatusWords{"pending", "processing", "completed", "failed",
                                                       "cancelled"};

// The pointer leads into `payload` itself and is good only while that lives unchanged.
const nlohmann::json* member(const TaskPayload& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::string_view task_type_word(TaskType type) {
    for (const auto& [t, word] : kTypeWords)
        if (t == type) return word;
    // Reached only for a type without a table entry.
    return {};
}

std::optional<TaskType> parse_task_type(std::string_view word) {
    for (const auto& [t, w] : kTypeWords)
        if (w == word) return t;
    return std::nullopt;
}

std::string_view task_status_word(TaskStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::optional<std::int64_t> payload_integer(const TaskPayload& payload, std::string_view key) {
    const auto* value = member(payload, key);
    if (value == nullptr) return std::nullopt;
    // Asked first because `is_number_integer` is also true for unsigned values.
    // 9223372036854775808, one above the signed maximum, gives nothing here instead of turning
    // negative.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> payload_text(const TaskPayload& payload, std::string_view key) {
    const auto* value = member(payload, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> payload_bool(const TaskPayload& payload, std::string_view key) {
    const auto* value = member(payload, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// A `library_id` of another kind, such as the number 3, also falls back to "primary".
std::string payload_library_id(const TaskPayload& payload) {
    return payload_text(payload, "library_id").value_or("primary");
}

}  // namespace mirrowdale::services::task_queue
