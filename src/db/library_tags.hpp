#pragma once
// The `tags` table of library.db, read and changed for the tag routes, and the images of one
// directory database that carry a tag.  Every read answers the whole result or the error that
// stopped it: a failure part-way is reported, never answered as fewer rows.  A row without its
// name or category is not a tag and is left out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// ---- library.db ----

struct TagRecord {
    std::int64_t id;
    std::string name;
    std::string category;
    std::int64_t post_count;
    std::optional<std::string> created_at;
};

// The tag of that exact (already normal) name; nothing when there is none.  Name and category
// read as empty when missing.
Result<std::optional<TagRecord>> find_tag(Connection& connection, std::string_view name);

// The number of tags changed: 0 when there is none of that name.
Result<int> set_tag_category(Connection& connection, std::string_view name, std::string_view category);

Result<std::int64_t> count_tags(Connection& connection);
// The number of tags in each category; tags without a category are not counted.
Result<std::map<std::string, std::int64_t>> tag_counts_by_category(Connection& connection);

struct NamedCount {
    std::string name;
    std::int64_t count;
};
// At most `limit` tags by their stored count, the highest first (of the first `limit` rows, those
// without a name are left out).
Result<std::vector<NamedCount>> most_used_tags(Connection& connection, std::int64_t limit);

struct TagNameAndCategory {
    std::int64_t id;
    std::string name;
    std::string category;
};
// The tags of these ids.
Result<std::vector<TagNameAndCategory>> tags_with_ids(Connection& connection, std::span<const std::int64_t> ids);

// What the tag list filters by; each that is set must hold.
struct TagListFilter {
    std::optional<std::string> name_like;  // a LIKE pattern
    std::optional<std::string> category;
    std::optional<std::vector<std::int64_t>> ids;
};
enum class TagListOrder { by_count, by_name, newest };

struct ListedTag {
    std::int64_t id;
    std::string name;
    std::string category;
    std::int64_t post_count;
};

Result<std::int64_t> count_listed_tags(Connection& connection, const TagListFilter& filter);
// One page of the list: `limit` rows from `offset` on (a row that is not a tag still takes its
// place in the page).
Result<std::vector<ListedTag>> list_tag_page(Connection& connection, const TagListFilter& filter, TagListOrder order,
                                             std::int64_t limit, std::int64_t offset);

// The completions of `name`: the tags it begins first, then those that hold it elsewhere, each
// group by stored count, at most `limit` of them.  Each is handed to `take` in that order until
// `take` answers false, so a caller that passes some over reads no further than it needs.
Result<void> each_tag_completion(Connection& connection, std::string_view name, std::int64_t limit,
                                 const std::function<bool(const ListedTag&)>& take);

// ---- a directory database ----

// `ratings` is the SQL text of the ratings counted ("'pg','pg13'").
// Per tag id, the distinct images with one of those ratings that carry it.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> counted_images_by_tag(Connection& connection,
                                                                                 std::string_view ratings);
// The distinct images with one of those ratings that carry the tag.
Result<std::int64_t> counted_images_of_tag(Connection& connection, std::string_view ratings, std::int64_t tag_id);
// Whether one image with one of those ratings carries the tag (a kept statement: for asking of
// many tags on one connection).
Result<bool> tag_has_counted_image(Connection& connection, std::string_view ratings, std::int64_t tag_id);

}  // namespace mirrowdale::db
