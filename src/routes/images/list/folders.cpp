// The folder view: images grouped by their import source over every visible directory, each
// folder with its count and the most recent image as its cover.

#include <algorithm>
#include <map>

#include "db/directory_db.hpp"
#include "routes/images/list/list.hpp"
#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "services/image_search/folders.hpp"
#include "services/image_search/ordering.hpp"
#include "state/visibility.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {
namespace {

using nlohmann::json;
using services::image_search::compare_folder_paths;
using services::image_search::FolderAggregate;

// Builds the WHERE clause that is run against each chosen directory. The first condition is
// unconditional, so the text after WHERE is never empty. Ratings are written as quoted literals,
// which relies on filter_rating_list letting through only its five fixed words; do not pass raw
// query text here. Ratings "pg" and "r" give (i.rating IN ('pg','r') OR i.rating IS NULL), so
// unrated images stay in. Each tag id adds its own condition joined by AND, so an image must carry
// all of them.
std::string folder_where(const FolderViewQuery& q, const std::vector<std::string>& ratings,
                         const std::vector<std::int64_t>& tag_ids) {
    std::vector<std::string> c = {
        "i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS NULL)"};
    if (q.favorites_only.value_or(false)) c.emplace_back("i.is_favorite = 1");
    if (!ratings.empty()) {
        std::string list;
        for (const auto& r : ratings) list += fmt::format("{}'{}'", list.empty() ? "" : ",", r);
        c.push_back(fmt::format("(i.rating IN ({}) OR i.rating IS NULL)", list));
    }
    for (auto id : tag_ids) c.push_back(fmt::format("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = {})", id));
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < c.size(); ++i) out += (i ? " AND " : "") + c[i];
    return out;
}

// The last named component of a key read as a path, or the whole key.
std::string display_name(const std::string& key) {
    std::vector<std::string_view> parts;
    std::string_view rest = key;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        auto part = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Empty pieces from leading, doubled or trailing slashes are dropped, and a "." is kept
        // only when nothing was kept before it. "/a//b/./" therefore leaves a and b, and the name
        // is "b".
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return key;
    auto last = parts.back();
    // A final ".." or a lone "." would say nothing as a label, so the whole key is shown: "a/.."
    // stays "a/..".
    if (last == ".." || (last == "." && parts.size() == 1)) return key;
    return std::string(last);
}

}  // namespace

ApiResult<FolderPage> collect_folders(const state::AppState& state, const boost::asio::ip::address& peer,
                                      const FolderViewQuery& query, std::int64_t page, std::int64_t per_page) {
    if (!state->libraries) return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    const auto zone = server::classify_client_zone(peer);
    // Read once, so that a lock change during the request cannot make two libraries answer under
    // different rules.
    const bool locked = state->family_mode_locked.load();
    std::vector<db::LibraryRef> libraries;
    if (!query.library_id) {
        libraries = state->libraries->all_libraries();
    } else if (*query.library_id == "primary") {
        libraries = {state->libraries->primary()};
    } else if (auto lib = state->libraries->get_library(*query.library_id)) {
        libraries = {lib};
    } else {
        return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found or not mounted", *query.library_id)));
    }
    const auto tags = query.tags ? normalize_tag_list(*query.tags) : std::vector<std::string>{};
    const auto ratings = query.rating ? filter_rating_list(*query.rating) : std::vector<std::string>{};

    // One map serves all libraries and directories, so the same import source found in several of
    // them ends up under one key.
    std::map<std::string, FolderAggregate> folders;
    for (const auto& lib : libraries) {
        std::vector<std::int64_t> chosen;
        std::string where;
        {
            // library.db goes back before any directory database is waited for.
            TRY_WITH(connection, lib->pool.get(), util::pool_error);
            TRY_WITH(vis, state::query_visible_directories(connection.get(), zone, locked), ApiError::internal);
            for (auto id : db::list_directory_db_ids(lib->directory_dbs.directories_folder()))
                if (vis.admits(id) && (!query.directory_id || *query.directory_id == id)) chosen.push_back(id);
            // The directory asked for is not on disk in this library or is hidden from this
            // client. Either way the library is passed over without an error, so the answer does
            // not tell the two cases apart.
            if (query.directory_id && chosen.empty()) continue;
            TRY_DB(tag_ids, services::image_search::folder_tag_ids(connection.get(), tags));
            // No value here means the library contributes nothing, unlike an empty list, which
            // merely adds no tag condition.
            if (!tag_ids) continue;
            where = folder_where(query, ratings, *tag_ids);
        }
        for (auto id : chosen) {
            auto pool = db::get_directory_db(lib->directory_dbs, id);
            if (!pool) continue;
            auto dc = pool->get();
            if (!dc) continue;
            TRY_DB_OK(services::image_search::count_directory_folders(dc->get(), where, id, lib->uuid, folders));
        }
    }

    std::vector<std::pair<std::string, FolderAggregate>> listed;
    for (auto& [key, f] : folders)
        if (f.count > 1) listed.emplace_back(key, std::move(f));
    // The map yields keys in byte order, and the stable sort keeps that order for paths that
    // compare equal, so pages do not shift between requests.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return compare_folder_paths(a.first, b.first); });
    FolderPage out;
    out.total = static_cast<std::int64_t>(listed.size());
    const auto n = static_cast<std::int64_t>(listed.size());
    // page_offset may return the largest 64-bit value, so the start is capped at n and the end is
    // worked out from what remains. With 120 folders and 50 per page, page 3 covers 100 to 120,
    // and page 4 starts and ends at 120, which gives an empty list.
    const std::int64_t begin = std::min(n, page_offset(page, per_page));
    const std::int64_t end = std::min(n, begin + std::min(per_page, n - begin));
    for (std::int64_t i = begin; i < end; ++i) {
        const auto& [key, f] = listed[static_cast<std::size_t>(i)];
        json folder = json::object();
        folder["path"] = key.empty() ? json(nullptr) : json(key);
        folder["name"] = key.empty() ? std::string("Unfiled") : display_name(key);
        folder["count"] = f.count;
        // The link needs all four cover values, so one missing value makes it null. The library
        // and hash are text and are percent-encoded; the two ids are numbers and go in as they
        // are.
        folder["thumbnail_url"] =
            f.cover_id && f.cover_directory && f.cover_library && f.cover_hash
                ? json(fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", *f.cover_id,
                                   *f.cover_directory, util::percent_encode(*f.cover_library), util::percent_encode(*f.cover_hash)))
                : json(nullptr);
        folder["width"] = f.cover_width ? json(*f.cover_width) : json(nullptr);
        folder["height"] = f.cover_height ? json(*f.cover_height) : json(nullptr);
        out.folders.push_back(std::move(folder));
    }
    return out;
}

}  // namespace mirrowdale::routes::images
