#pragma once
// The tag and age-detection tasks' storage over the directory databases: which file of an image an
// add-on reads, the validation of the tagger's predictions, the replacement of an image's
// automatic tags with the recount of the tags it touched, and the age detector's answer.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/task_queue/image_task_store.hpp"

namespace mirrowdale::services::task_queue {

struct ValidatedTag {
    std::string name;
    std::string category;
    double confidence = 0;
};

// Normalised names (trimmed, lower-cased, blanks as "_"), a missing category read as "general",
// duplicates merged keeping the higher confidence; sorted by name.  One bad element refuses all.
util::ApiResult<std::vector<ValidatedTag>> validate_tag_predictions(const nlohmann::json& predictions);

// Replaces the image's automatic links with `tags` (manual links stay) and recounts every tag whose
// links changed across all the library's directory databases.  Serialised process-wide.
util::ApiResult<void> persist_auto_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                        const std::vector<ValidatedTag>& tags);

// Recounts `post_count` of the tags across all the library's directory databases (a directory that
// cannot be read is passed over with a Warn line).  Serialised process-wide.
util::ApiResult<void> refresh_tag_post_counts(const db::Library& library,
                                              const std::unordered_set<std::int64_t>& affected);

std::shared_ptr<const ImageTaskStore> library_image_store();

}  // namespace mirrowdale::services::task_queue
