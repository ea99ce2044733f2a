/*
 * Resolves tag names to ids in the library database, and sums up a directory's images per import
 * source in a map the caller owns. The summing runs two queries, one for counts and one for
 * covers. The map carries each folder's best cover so far, so one call per directory with the same
 * map gives totals over them; a second call for the same directory would count its images twice.
 */
#include "services/image_search/folders.hpp"

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::services::image_search {

namespace {

std::optional<std::int32_t> int32_column(const db::Statement& s, int i) {
    if (s.column_type(i) != SQLITE_INTEGER) return std::nullopt;
    const auto v = s.column_int64(i);
    // A width or height outside 32 bits reads as no value, which costs the cover that field but
    // not its place.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::string text_or_empty(const db::Statement& s, int i) {
    return s.column_type(i) == SQLITE_TEXT ? s.column_string(i) : std::string();
}

struct FolderCount {
    std::string key;
    std::int64_t count;
};

struct FolderCover {
    std::string key, order;
    std::int64_t id;
    std::optional<std::string> hash;
    std::optional<std::int32_t> width, height;
};

}  // namespace

db::Result<std::optional<std::vector<std::int64_t>>> folder_tag_ids(db::Connection& library,
                                                                    const std::vector<std::string>& tags) {
    std::vector<std::int64_t> ids;
    for (const auto& name : tags) {
        TRY(id, db::query_one(
                    db::kept, library, "SELECT id FROM tags WHERE name = ?1",
                    [](db::Statement& s) {
                        return s.column_type(0) == SQLITE_INTEGER ? std::optional(s.column_int64(0)) : std::nullopt;
                    },
                    std::string_view(name)));
        // The outer optional is empty when no tag has the name, the inner one when its id is not
        // an integer; either ends the lookup.
        if (!id || !*id) return std::nullopt;
        ids.push_back(**id);
    }
    return ids;
}

db::Result<void> count_directory_folders(db::Connection& directory, std::string_view where, std::int64_t directory_id,
                                         const std::string& library_uuid,
                                         std::map<std::string, FolderAggregate>& folders) {
    TRY(counts, db::query_all(
                    directory,
                    fmt::format("SELECT i.import_source, COUNT(i.id) FROM images i {} GROUP BY i.import_source", where),
                    [](db::Statement& s) -> std::optional<FolderCount> {
                        if (s.column_type(1) != SQLITE_INTEGER) return std::nullopt;
                        return FolderCount{text_or_empty(s, 0), s.column_int64(1)};
                    }));
    // A NULL import source and an empty one are two groups in SQL but share the key "", so their
    // counts add up here.
    for (const auto& counted : counts)
        if (counted) folders[counted->key].count += counted->count;
    // With a single MAX, SQLite takes the bare columns from the row that holds the maximum. The id
    // is padded to 20 digits so that, at equal times, text order matches number order: unpadded, 9
    // would beat 10.
    TRY(covers,
        db::query_all(
            directory,
            fmt::format("SELECT i.import_source, MAX(COALESCE(i.file_modified_at, i.created_at) || ':' || "
                        "printf('%020d', i.id)), i.id, i.file_hash, i.width, i.height FROM images i {} GROUP BY "
                        "i.import_source",
                        where),
            [](db::Statement& s) -> std::optional<FolderCover> {
                // MAX is NULL when no image of the group has either date; the folder then keeps
                // its count without a cover from this directory.
                if (s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_INTEGER) return std::nullopt;
                return FolderCover{text_or_empty(s, 0),
                                   s.column_string(1),
                                   s.column_int64(2),
                                   s.column_type(3) == SQLITE_TEXT ? std::optional(s.column_string(3)) : std::nullopt,
                                   int32_column(s, 4),
                                   int32_column(s, 5)};
            }));
    for (auto& cover : covers) {
        if (!cover) continue;
        auto& f = folders[cover->key];
        // Equal keys mean the same time and id in two directories; the cover already held then
        // stays, so the order of calls decides.
        const bool better = !f.cover_key || cover->order > *f.cover_key ||
                            (cover->order == *f.cover_key && f.cover_id && cover->id > *f.cover_id);
        if (!better) continue;
        f.cover_id = cover->id;
        f.cover_directory = directory_id;
        f.cover_library = library_uuid;
        f.cover_hash = std::move(cover->hash);
        f.cover_width = cover->width;
        f.cover_height = cover->height;
        f.cover_key = std::move(cover->order);
    }
    return {};
}

}  // namespace mirrowdale::services::image_search
