#pragma once
// The image search: one page of the images of every directory a client may see, in the
// libraries in scope, filtered and ordered as asked.  The route reads the query into an
// `ImageListFilter` and a `Page`, chooses the libraries and says how a client's visible
// directories are found; the search then, top to bottom in search.cpp,
//
//   1. plans: reads, on each library's library.db, the visible directories, their flags and
//      names and the filter's tag ids, and gives the connection back;
//   2. queries each directory: one directory pages in its own database; many are counted and
//      read side by side (queries.hpp); under a stored order their orders and counts are kept
//      between requests until the directory changes (kept_orders.hpp);
//   3. merges their rows in the requested order and cuts the page.
//
// What it promises: an answer covers every visible directory, or fails.  A directory whose
// database is damaged (set aside, see db/directory_db.hpp) or cannot be read is named in
// `ImagePage::unavailable`, never left out unseen; one that gives no connection within the wait
// fails the search with 503.  Connections are taken one at a time (connections.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "services/image_search/filter.hpp"
#include "services/image_search/queries.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::image_search {

// The directories a client may see in one library: all of them, or exactly `ids`.
struct Visibility {
    bool unrestricted = false;
    std::unordered_set<std::int64_t> ids;
    bool admits(std::int64_t directory_id) const { return unrestricted || ids.contains(directory_id); }
};

// Asked with a borrowed connection of the library's library.db.
using VisibilityQuery = std::function<util::ApiResult<Visibility>(db::Connection& library)>;

struct SearchRequest {
    // The libraries in scope, the primary first; with `directory_id`, the one library to look in.
    std::vector<db::LibraryRef> libraries;
    // The primary library, which answers from its library-wide tables when no library in scope
    // has any directory database and no library was named.
    db::LibraryRef primary;
    bool library_named = false;
    std::optional<std::int64_t> directory_id;
    ImageListFilter filter;
    Page page;
    VisibilityQuery visible;
};

util::ApiResult<ImagePage> search_images(const SearchRequest& request);

}  // namespace mirrowdale::services::image_search
