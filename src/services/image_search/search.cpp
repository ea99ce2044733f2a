#include "services/image_search/search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/reset_on_exit.hpp"
#include "db/resilience.hpp"
#include "services/image_search/connections.hpp"
#include "services/image_search/sql.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::image_search {

namespace {

using util::ApiError;
using util::ApiResult;
using util::db_error;

// ---- 1. Plan: what library.db says about the directories ----

bool database_file_exists(const db::Library& lib, std::int64_t directory_id) {
    struct stat st {};
    auto file = lib.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct DirectoryFlags {
    bool show_images = true;
    bool show_videos = true;
};

// Both flags true when the row cannot be read for any reason.  The kept statements are reset
// before they answer, so no read stays open on the library connection for the rest of its loan.
DirectoryFlags read_directory_flags(db::Connection& c, std::int64_t id) {
    auto s = c.cached("SELECT show_images, show_videos FROM watch_directories WHERE id = ?1");
    if (!s) return {};
    db::Statement& statement = **s;
    const db::ResetOnExit done(statement);
    if (!statement.bind(1, id)) return {};
    auto row = statement.step();
    if (!row || !*row) return {};
    auto flag = [&](int i) -> std::optional<bool> {
        if (statement.column_type(i) != SQLITE_INTEGER) return std::nullopt;
        return statement.column_int64(i) != 0;
    };
    auto images = flag(0), videos = flag(1);
    if (!images || !videos) return {};
    return {*images, *videos};
}

std::optional<std::string> read_directory_name(db::Connection& c, std::int64_t id) {
    auto s = c.cached("SELECT name FROM watch_directories WHERE id = ?1");
    if (!s) return std::nullopt;
    db::Statement& statement = **s;
    const db::ResetOnExit done(statement);
    if (!statement.bind(1, id)) return std::nullopt;
    auto row = statement.step();
    if (!row || !*row || statement.column_type(0) != SQLITE_TEXT) return std::nullopt;
    return statement.column_string(0);
}

// The library-wide tables of the library in question.  A named directory without a database
// narrows the answer to that directory.
ApiResult<ImagePage> library_wide(db::Connection& c, const VisibilityQuery& visible, const ImageListFilter& filter,
                                  const Page& page, std::optional<std::int64_t> only_directory) {
    TRY(vis, visible(c));
    if (only_directory) {
        std::unordered_set<std::int64_t> one;
        if (vis.admits(*only_directory)) one.insert(*only_directory);
        return query_library_images(c, filter, page, &one);
    }
    return query_library_images(c, filter, page, vis.unrestricted ? nullptr : &vis.ids);
}

// What a request reads of one directory in library.db before it touches the directory's own
// database.
struct DirectoryPlan {
    std::int64_t id = 0;
    DirectoryFlags flags;
    std::optional<std::string> name;
};

UnavailableDirectory damaged_directory(const db::Library& lib, std::int64_t id) { return {lib.uuid, id, "damaged"}; }

// The directory's pooled database, or its place among the unavailable ones: a database that
// proves damaged is set aside and named so; one that cannot be opened for another reason is
// named unreadable.
std::variant<db::DbPool, UnavailableDirectory> open_directory_pool(const db::Library& lib, std::int64_t id) {
    auto pool = db::get_directory_db(lib.directory_dbs, id);
    if (pool) return std::move(*pool);
    util::log::warn(kListLogTarget, "[Images] Error querying directory {}: {}", id,
                    ApiError::internal(pool.error()).to_string());
    if (lib.directory_dbs.is_damaged(id)) return damaged_directory(lib, id);
    return UnavailableDirectory{lib.uuid, id, "unreadable"};
}

// ---- 2. Query: one directory, or the library-wide tables ----

// A single directory, paged in its own database.
ApiResult<ImagePage> single_directory(const SearchRequest& request, std::int64_t directory_id) {
    const auto& lib = *request.libraries.front();
    ImageListFilter f = request.filter;
    DirectoryPlan plan{directory_id, {}, {}};
    ResolvedTags tags;
    {
        TRY(connection, borrow_library(lib));
        auto& c = connection.get();
        TRY(vis, request.visible(c));
        if (!vis.admits(directory_id)) return ImagePage{};
        if (lib.directory_dbs.is_damaged(directory_id)) return ImagePage{{}, 0, {damaged_directory(lib, directory_id)}};
        if (!database_file_exists(lib, directory_id))
            return library_wide(c, request.visible, f, request.page, directory_id);
        plan.flags = read_directory_flags(c, directory_id);
        plan.name = read_directory_name(c, directory_id);
        TRY_DB(resolved, resolve_filter_tags(c, request.filter));
        tags = std::move(resolved);
    }
    // library.db is back in its pool before the directory's database is opened or read.
    f.show_images = plan.flags.show_images;
    f.show_videos = plan.flags.show_videos;
    auto pool = db::get_directory_db(lib.directory_dbs, directory_id);
    if (!pool) {
        if (lib.directory_dbs.is_damaged(directory_id)) return ImagePage{{}, 0, {damaged_directory(lib, directory_id)}};
        return std::unexpected(ApiError::internal(pool.error()));
    }
    auto page = page_directory_images(*pool, directory_id, lib, tags, plan.name, f, request.page, lib.uuid);
    if (page || page.error().kind == util::ApiErrorKind::ServiceUnavailable) return page;
    util::log::warn(kListLogTarget, "[Images] Error querying directory {}: {}", directory_id, page.error().to_string());
    if (!db::names_database_damage(page.error().message) || !lib.directory_dbs.check_damage(directory_id)) return page;
    return ImagePage{{}, 0, {damaged_directory(lib, directory_id)}};
}

// ---- 3. Merge: every directory of every library in scope, then the page ----

// Each library in scope, one after the other: its library.db connection is taken for what the
// search reads there (visibility, directory flags and names, tag ids) and given back before any
// directory database is opened; the directories are then read without it.
ApiResult<ImagePage> merged_directories(const SearchRequest& request) {
    std::vector<MergeLibrary> merge_libraries;
    std::vector<MergeDirectory> directories;
    std::vector<UnavailableDirectory> unavailable;
    bool any_database = false;
    for (const auto& lib : request.libraries) {
        std::vector<DirectoryPlan> planned;
        ResolvedTags tags;
        {
            TRY(connection, borrow_library(*lib));
            auto& c = connection.get();
            TRY(vis, request.visible(c));
            auto ids = db::list_directory_db_ids(lib->directory_dbs.directories_folder());
            any_database = any_database || !ids.empty();
            // A database set aside as damaged is no file any more, but its directory is still there.
            for (auto id : lib->directory_dbs.damaged()) {
                any_database = true;
                if (vis.admits(id)) unavailable.push_back(damaged_directory(*lib, id));
            }
            TRY_DB(resolved, resolve_filter_tags(c, request.filter));
            tags = std::move(resolved);
            for (auto id : ids) {
                if (!vis.admits(id) || lib->directory_dbs.is_damaged(id) || !database_file_exists(*lib, id)) continue;
                planned.push_back({id, read_directory_flags(c, id), read_directory_name(c, id)});
            }
        }
        const std::size_t index = merge_libraries.size();
        merge_libraries.push_back({lib->uuid, lib.get(), std::move(tags)});
        for (auto& p : planned) {
            auto opened = open_directory_pool(*lib, p.id);
            if (auto* missing = std::get_if<UnavailableDirectory>(&opened)) {
                unavailable.push_back(std::move(*missing));
                continue;
            }
            directories.push_back({index, p.id, std::move(std::get<db::DbPool>(opened)), std::move(p.name),
                                   p.flags.show_images, p.flags.show_videos});
        }
    }
    if (!any_database) {
        // Images that still live in a library.db: the library named, else the primary.
        const db::LibraryRef& lib = request.library_named ? request.libraries.front() : request.primary;
        TRY(connection, borrow_library(*lib));
        return library_wide(connection.get(), request.visible, request.filter, request.page, std::nullopt);
    }
    auto page = collect_merged_page(merge_libraries, directories, request.filter, request.page);
    if (!page) return page;
    for (auto& u : page->unavailable) unavailable.push_back(std::move(u));
    std::sort(unavailable.begin(), unavailable.end(), [](const auto& a, const auto& b) {
        return std::tie(a.library_id, a.directory_id) < std::tie(b.library_id, b.directory_id);
    });
    page->unavailable = std::move(unavailable);
    return page;
}

}  // namespace

ApiResult<ImagePage> search_images(const SearchRequest& request) {
    if (request.libraries.empty())
        return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    if (request.directory_id) return single_directory(request, *request.directory_id);
    return merged_directories(request);
}

}  // namespace mirrowdale::services::image_search
