#include "db/directory_counts.hpp"

namespace mirrowdale::db {

Result<void> step_directory_counts(Connection& main, std::int64_t directory_id, std::int64_t images,
                                   std::int64_t favourites) {
    return execute_bound(main,
                         "UPDATE watch_directories SET image_count = MAX(0, image_count + ?2), "
                         "favorited_count = MAX(0, favorited_count + ?3) WHERE id = ?1",
                         directory_id, images, favourites);
}

}  // namespace mirrowdale::db
