#pragma once
// The image list queries.  `query_directory_images` pages one directory database in SQL;
// `query_library_images` pages the library-wide tables of a `library.db`; `collect_merged_page`
// answers one page over many directory databases, in the order a single database holding all
// their rows would give (ties between directories in the order the directories are listed).
//
// Connections: every function takes the `library.db` connection its caller already holds and
// never borrows a second one from that pool, so concurrent requests cannot starve each other of
// library connections.  Directory connections come from each directory's own pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "routes/images/list/list_params.hpp"
#include "routes/images/list/list_sql.hpp"
#include "server/api_error.hpp"

namespace mirrowdale::routes::images {

struct ImagePage {
    std::vector<nlohmann::json> items;
    std::int64_t total = 0;
};

util::ApiResult<ImagePage> query_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                                    db::Connection& library, const std::optional<std::string>& directory_name,
                                                    const ImageListFilter& filter, std::string_view library_uuid);

// `visible` null: every directory.
util::ApiResult<ImagePage> query_library_images(db::Connection& library, const ImageListFilter& filter,
                                                  const std::unordered_set<std::int64_t>* visible);

// One library of a merged listing, with the connection of its library.db that the caller holds.
struct MergeLibrary {
    std::string uuid;
    db::Connection* connection = nullptr;
    ResolvedTags tags;
};

// One directory of a merged listing, in gathering order.
struct MergeDirectory {
    std::size_t library = 0;  // index into the libraries
    std::int64_t id = 0;
    db::DbPool pool;
    std::optional<std::string> name;
    bool show_images = true;
    bool show_videos = true;
};

// The page [offset, offset + per_page) of the directories' combined order under `filter.sort`,
// and the sum of their totals.  A directory whose query fails is logged at Warn as
// "[Images] Error querying directory {}: {}" and left out of the page and the total.
ImagePage collect_merged_page(const std::vector<MergeLibrary>& libraries, const std::vector<MergeDirectory>& directories,
                              const ImageListFilter& filter, std::int64_t offset, std::int64_t per_page);

inline constexpr std::string_view kListLogTarget = "mirrowdale_lib::routes::images::list";

}  // namespace mirrowdale::routes::images
