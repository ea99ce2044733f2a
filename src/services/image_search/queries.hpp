#pragma once
// The queries of the image search.  `query_directory_images` pages one directory database in
// SQL, `page_directory_images` the same from a kept order; `query_library_images` pages the library-wide tables of a `library.db`;
// `collect_merged_page` answers one page over many directory databases, in the order a single
// database holding all their rows would give (ties between directories in the order the
// directories are listed).
//
// Connections are taken through connections.hpp, one at a time: the two functions that read a
// directory take library.db only once its connection is back, and `query_library_images` reads
// on the library.db connection its caller holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "db/pool.hpp"
#include "services/image_search/filter.hpp"
#include "services/image_search/sql.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::image_search {

// A directory the list could not read, named in the answer instead of being left out unseen.
struct UnavailableDirectory {
    std::string library_id;
    std::int64_t directory_id = 0;
    std::string status;  // "damaged": its database was set aside; "unreadable": its queries fail
};

struct ImagePage {
    std::vector<nlohmann::json> items;
    std::int64_t total = 0;
    std::vector<UnavailableDirectory> unavailable;
};

// One directory in SQL.  `tags` are the filter's tags resolved in the library.
util::ApiResult<ImagePage> query_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                                  const db::Library& library, const ResolvedTags& tags,
                                                  const std::optional<std::string>& directory_name,
                                                  const ImageListFilter& filter, const Page& page,
                                                  std::string_view library_uuid);

// The same page from the directory's kept order (kept_orders.hpp), where the filter and the order
// allow one: what `query_directory_images` answers, without walking the rows before the page.
util::ApiResult<ImagePage> page_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                                 const db::Library& library, const ResolvedTags& tags,
                                                 const std::optional<std::string>& directory_name,
                                                 const ImageListFilter& filter, const Page& page,
                                                 std::string_view library_uuid);

// `visible` null: every directory.
util::ApiResult<ImagePage> query_library_images(db::Connection& library, const ImageListFilter& filter,
                                                const Page& page, const std::unordered_set<std::int64_t>* visible);

// One library of a merged listing.
struct MergeLibrary {
    std::string uuid;
    const db::Library* library = nullptr;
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

// The `page` of the directories' combined order under `filter.sort`, and the sum of their
// totals.  A directory whose queries fail is logged at Warn as
// "[Images] Error querying directory {}: {}" and named in `unavailable` (damaged when its
// database proves damaged, which sets it aside); one that gives no connection in time fails the
// request with 503.
util::ApiResult<ImagePage> collect_merged_page(const std::vector<MergeLibrary>& libraries,
                                               const std::vector<MergeDirectory>& directories,
                                               const ImageListFilter& filter, const Page& page);

// A page whose row was deleted between the read of its order and the read of its rows is read
// again, a few times at most, so it is not one short. The hook runs at that moment of every page
// read from its order, for tests that delete a row there; none by default.
void set_page_rows_hook(std::function<void()> hook);

inline constexpr std::string_view kListLogTarget = "mirrowdale_lib::routes::images::list";

}  // namespace mirrowdale::services::image_search
