#pragma once
// Writes the tags of one sidecar to one media file: the names into the library's `tags`, the links
// into the directory database's `image_tags` as manual tags, then the counters recounted while
// `library.db` and every directory database of the library are write-locked, so no other writer can
// change the links between the count and its write.
#include <cstdint>
#include <expected>

#include "db/library.hpp"
#include "services/wd14_sidecar/sidecar_files.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::wd14_sidecar {

// One unit per directory database per call; the whole operation gets this many.
inline constexpr std::uint64_t kRecountQueryBudget = 50'000'000;

struct ApplyFailure {
    util::ApiError error;
    // Links already committed before the step that failed.
    std::uint64_t added = 0;
};

// The number of links added. `budget` is shared by every call of one operation.
std::expected<std::uint64_t, ApplyFailure> apply_sidecar_tags(const db::Library& library, std::int64_t directory_id,
                                                              std::int64_t image_id, const TagSet& names,
                                                              std::uint64_t& budget);

}  // namespace mirrowdale::services::wd14_sidecar
