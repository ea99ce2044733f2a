/*
 * Builds and runs the SQL behind the tag routes, reading rows one step at a time where the text of
 * the statement varies. The tag list and its total both take their WHERE clause from list_where,
 * so they filter alike; values are bound in the order that function numbered them, and the page
 * limits follow. Names, categories and patterns are bound, while integer ids and the ratings list
 * become part of the SQL text. The last three functions expect a directory database, the others
 * library.db.
 */
#include "db/library_tags.hpp"

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// Joins the ids for an IN list: 3, 7 and 12 give "3,7,12". Only integers get in, so the text needs
// no quoting. No ids give an empty text, and SQLite accepts IN () as a set that matches nothing.
std::string id_list(std::span<const std::int64_t> ids) {
    std::string text;
    for (auto id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

// A sort column cannot be a bound parameter, so each order maps to a fixed text. by_count leaves
// the switch and shares the final return.
std::string_view order_clause(TagListOrder order) {
    switch (order) {
        case TagListOrder::by_name:
            return "ORDER BY name ASC";
        case TagListOrder::newest:
            return "ORDER BY created_at DESC";
        case TagListOrder::by_count:
            break;
    }
    return "ORDER BY post_count DESC";
}

// The WHERE clause of the list and the texts bound to ?1, ?2, ... in it.
struct ListWhere {
    std::string clause;
    std::vector<std::string> parameters;
};

// Each value is pushed before its condition is written, so the size of the list is its parameter
// number. With both texts set the clause is "WHERE name LIKE ?1 AND category = ?2"; with the
// category alone it is "WHERE category = ?1". No filter leaves the clause empty, which selects the
// whole table.
ListWhere list_where(const TagListFilter& filter) {
    ListWhere where;
    std::vector<std::string> conditions;
    if (filter.name_like) {
        where.parameters.push_back(*filter.name_like);
        conditions.emplace_back("name LIKE ?1");
    }
    if (filter.category) {
        where.parameters.push_back(*filter.category);
        conditions.push_back(fmt::format("category = ?{}", where.parameters.size()));
    }
    // Ids take no parameter number. A list that is set but empty matches no tag, unlike an unset
    // one, which does not filter.
    if (filter.ids) conditions.push_back(fmt::format("id IN ({})", id_list(*filter.ids)));
    for (const auto& condition : conditions) where.clause += (where.clause.empty() ? "WHERE " : " AND ") + condition;
    return where;
}

// SQLite numbers parameters from 1, so texts[0] goes to ?1.
Result<void> bind_texts(Statement& statement, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        TRY_OK(statement.bind(static_cast<int>(i + 1), std::string_view(texts[i])));
    return {};
}

// Steps `statement` to its end, handing each row to `take` until it answers false.
template <class Take>
Result<void> each_row(Statement& statement, Take take) {
    while (true) {
        TRY(row, statement.step());
        // The end of the rows and a false from `take` both count as success; only a failed step is
        // an error, and it discards what the callers have gathered so far.
        if (!row || !take(statement)) return {};
    }
}

// Priority 0 marks names that begin with the text, 1 those that hold it further in: for "cat",
// "cat_ears" comes before "black_cat" whatever their counts. UNION ALL keeps duplicates, so NOT
// LIKE ?1 is what stops a prefix match from appearing in both halves. The limit applies to the
// merged list.
constexpr std::string_view kCompletion =
    "SELECT id, name, category, post_count FROM ("
    "SELECT id, name, category, post_count, 0 AS priority "
    "FROM tags WHERE name LIKE ?1 "
    "UNION ALL "
    "SELECT id, name, category, post_count, 1 AS priority "
    "FROM tags WHERE name LIKE ?2 AND name NOT LIKE ?1"
    ") ORDER BY priority, post_count DESC LIMIT ?3";

}  // namespace

Result<std::optional<TagRecord>> find_tag(Connection& connection, std::string_view name) {
    return query_one(
        connection, "SELECT id, name, category, post_count, created_at FROM tags WHERE name = ?1",
        [](Statement& s) {
            return TagRecord{s.column_int64(0), s.column_string(1), s.column_string(2), s.column_int64(3),
                             s.column_optional_text(4)};
        },
        name);
}

Result<int> set_tag_category(Connection& connection, std::string_view name, std::string_view category) {
    // The category is bound first, the reverse of the order in the signature.
    return execute_counted(connection, "UPDATE tags SET category = ?1 WHERE name = ?2", category, name);
}

Result<std::int64_t> count_tags(Connection& connection) { return connection.query_int64("SELECT COUNT(*) FROM tags"); }

Result<std::map<std::string, std::int64_t>> tag_counts_by_category(Connection& connection) {
    TRY(rows, query_all(connection, "SELECT category, COUNT(*) FROM tags GROUP BY category", [](Statement& s) {
            return std::pair{s.column_optional_text(0), s.column_int64(1)};
        }));
    // GROUP BY gathers the tags with a NULL category into one group, which is dropped here.
    std::map<std::string, std::int64_t> counts;
    for (auto& [category, count] : rows)
        if (category) counts[std::move(*category)] = count;
    return counts;
}

Result<std::vector<NamedCount>> most_used_tags(Connection& connection, std::int64_t limit) {
    TRY(rows, query_all(
                  connection, "SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT ?1",
                  [](Statement& s) {
                      return std::pair{s.column_optional_text(0), s.column_int64(1)};
                  },
                  limit));
    std::vector<NamedCount> tags;
    for (auto& [name, count] : rows)
        if (name) tags.push_back({std::move(*name), count});
    return tags;
}

Result<std::vector<TagNameAndCategory>> tags_with_ids(Connection& connection, std::span<const std::int64_t> ids) {
    if (ids.empty()) return std::vector<TagNameAndCategory>{};
    // IN only tests membership: an id given twice yields one row, an unknown id none, and the rows
    // need not follow the order of `ids`.
    TRY(statement,
        connection.prepare(fmt::format("SELECT id, name, category FROM tags WHERE id IN ({})", id_list(ids))));
    std::vector<TagNameAndCategory> tags;
    TRY_OK(each_row(statement, [&](Statement& s) {
        if (!s.column_is_null(1) && !s.column_is_null(2))
            tags.push_back({s.column_int64(0), s.column_string(1), s.column_string(2)});
        return true;
    }));
    return tags;
}

// Counts every row the filter matches, including those list_tag_page leaves out for a missing name
// or category.
Result<std::int64_t> count_listed_tags(Connection& connection, const TagListFilter& filter) {
    const auto where = list_where(filter);
    TRY(statement, connection.prepare(fmt::format("SELECT COUNT(*) FROM tags {}", where.clause)));
    TRY_OK(bind_texts(statement, where.parameters));
    TRY(counted, statement.step());
    return counted ? statement.column_int64(0) : 0;
}

Result<std::vector<ListedTag>> list_tag_page(Connection& connection, const TagListFilter& filter, TagListOrder order,
                                             std::int64_t limit, std::int64_t offset) {
    const auto where = list_where(filter);
    // The page bounds are numbered after the filter's texts: with a name and a category m is 2,
    // giving LIMIT ?3 OFFSET ?4; without them it is ?1 and ?2.
    const int m = static_cast<int>(where.parameters.size());
    TRY(statement,
        connection.prepare(fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                       where.clause, order_clause(order), m + 1, m + 2)));
    TRY_OK(bind_texts(statement, where.parameters));
    TRY_OK(statement.bind(m + 1, limit));
    TRY_OK(statement.bind(m + 2, offset));
    std::vector<ListedTag> tags;
    TRY_OK(each_row(statement, [&](Statement& s) {
        // Rows are dropped after LIMIT has been applied, so a page shorter than `limit` is not
        // proof that the list has ended.
        if (!s.column_is_null(0) && !s.column_is_null(1) && !s.column_is_null(2))
            tags.push_back({s.column_int64(0), s.column_string(1), s.column_string(2), s.column_int64(3)});
        return true;
    }));
    return tags;
}

Result<void> each_tag_completion(Connection& connection, std::string_view name, std::int64_t limit,
                                 const std::function<bool(const ListedTag&)>& take) {
    TRY(statement, connection.prepare(kCompletion));
    // Both patterns are named locals so that the views bound below stay valid until the last step.
    const std::string prefix = fmt::format("{}%", name);
    const std::string inner = fmt::format("%{}%", name);
    TRY_OK(bind_all(statement, std::string_view(prefix), std::string_view(inner), limit));
    return each_row(statement, [&](Statement& s) {
        // Passed over without asking `take`, though the row has already used up one place of
        // `limit`.
        if (s.column_is_null(1) || s.column_is_null(2)) return true;
        return take(ListedTag{s.column_int64(0), s.column_string(1), s.column_string(2), s.column_int64(3)});
    });
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> counted_images_by_tag(Connection& connection,
                                                                                 std::string_view ratings) {
    // One bound parameter cannot stand for a list, so `ratings` is pasted in as SQL and must be
    // text the program itself composed. The join leaves out tag rows whose image no longer exists,
    // and DISTINCT counts an image once per tag. A tag without a matching image gets no row, so
    // callers must read its absence as 0.
    const std::string sql = fmt::format(
        "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it "
        "INNER JOIN images i ON i.id = it.image_id "
        "WHERE i.rating IN ({}) "
        "GROUP BY it.tag_id",
        ratings);
    TRY(statement, connection.prepare(sql));
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    TRY_OK(each_row(statement, [&](Statement& s) {
        if (!s.column_is_null(0) && !s.column_is_null(1)) counts.emplace_back(s.column_int64(0), s.column_int64(1));
        return true;
    }));
    return counts;
}

Result<std::int64_t> counted_images_of_tag(Connection& connection, std::string_view ratings, std::int64_t tag_id) {
    const std::string sql = fmt::format(
        "SELECT COUNT(DISTINCT it.image_id) FROM image_tags it "
        "INNER JOIN images i ON i.id = it.image_id "
        "WHERE it.tag_id = ?1 AND i.rating IN ({})",
        ratings);
    TRY(count, query_one(
                   connection, sql, [](Statement& s) { return s.column_int64(0); }, tag_id));
    return count.value_or(0);
}

// LIMIT 1 ends the search at the first match, which makes this cheaper than a count when only
// existence matters. The tag id is bound, so the SQL text stays the same from tag to tag for the
// same ratings.
Result<bool> tag_has_counted_image(Connection& connection, std::string_view ratings, std::int64_t tag_id) {
    const std::string sql = fmt::format(
        "SELECT 1 FROM image_tags it INNER JOIN images i ON i.id = it.image_id "
        "WHERE it.tag_id = ?1 AND i.rating IN ({}) LIMIT 1",
        ratings);
    TRY(found, query_one(
                   kept, connection, sql, [](Statement&) { return true; }, tag_id));
    return found.has_value();
}

}  // namespace mirrowdale::db
