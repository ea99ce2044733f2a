#pragma once
// The image-level look-ups and writes that the tag and age-detection tasks need from the
// directory databases: which file of an image to send, and where the add-on's answer goes.  The
// tag persistence (with its validation of predictions and tag counts) and the age-detection
// storage implement it; the queue only calls it, always on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/library.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::task_queue {

struct AgeDetection {
    std::int64_t num_faces = 0;
    std::optional<std::int64_t> min_age;
    std::optional<std::int64_t> max_age;
    std::string detected_ages;
    // The add-on's whole answer as compact JSON.
    std::string raw;
};

class ImageTaskStore {
public:
    virtual ~ImageTaskStore() = default;
    // A file of the image that can be sent to an add-on, or why there is none.
    virtual util::ApiResult<std::string> find_available_file(const db::Library& library, std::int64_t directory_id,
                                                               std::int64_t image_id) const = 0;
    // The first recorded path of the image that exists on disk, if any.
    virtual std::optional<std::string> first_existing_file_path(const db::Library& library, std::int64_t directory_id,
                                                                std::int64_t image_id) const = 0;
    // Validates the tagger's `tags` array and stores the automatic tags of the image.
    virtual util::ApiResult<void> store_auto_tags(const db::Library& library, std::int64_t directory_id,
                                                    std::int64_t image_id, const nlohmann::json& predictions) const = 0;
    virtual util::ApiResult<void> store_age_detection(const db::Library& library, std::int64_t directory_id,
                                                        std::int64_t image_id, const AgeDetection& detection) const = 0;
};

}  // namespace mirrowdale::services::task_queue
