#pragma once
// The SQL of the image list queries: the condition list with its numbered parameters, the
// ORDER BY of each sort name, and the statements built from them.  Values from a closed
// vocabulary (ratings, extensions) and from the database itself (directory ids) are written into
// the text; every value taken from a request is bound as a parameter, numbered by its 1-based
// position ("?1", "?2", ...).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "services/image_search/filter.hpp"

namespace mirrowdale::services::image_search {

using SqlValue = std::variant<std::int32_t, std::int64_t, std::string>;

// An ordered list of SQL conditions and the parameters they number.
struct SqlConditions {
    std::vector<std::string> conditions;
    std::vector<SqlValue> params;

    // The number the next parameter will take.
    std::size_t next_number() const { return params.size() + 1; }
    // Appends a parameter and the condition made from its number.
    void add_bound(SqlValue value, std::string_view condition_template);
    // "WHERE a AND b"; the empty text without conditions.
    std::string where_clause() const;
};

// Tag ids of one library for the names of a filter, resolved once.
struct ResolvedTags {
    std::vector<std::int64_t> include;  // in the order of the filter's names
    // The library's post counts of `include`, in its order; empty when not known.
    std::vector<std::int64_t> include_counts;
    bool include_missing = false;       // a required name has no tag: nothing can match
    std::vector<std::int64_t> exclude;  // names without a tag left out
};

// "SELECT id, name FROM tags WHERE name IN (...)" on the library connection, for the included
// and the excluded names (a statement each); the error is SQLite's message.
db::Result<ResolvedTags> resolve_filter_tags(db::Connection& library, const ImageListFilter& filter);

// How a directory's statement finds the images of required tags. `WalkOrder` walks the index of
// the sort and tests each image against the tag sets: cheap when many images match, since the
// walk stops once the page is full. `FromTags` starts from the intersection of the required tags'
// images, rarest tag first, then sorts what matches: cheap when few match, where the walk would
// read the whole directory. Counts always start from the tags. Both give the same rows.
enum class TagPlan { WalkOrder, FromTags };

// The plan for the rows once the directory's count is known: from the tags while the matches fit
// in `window` or a few thousand, else the walk.
TagPlan rows_plan(const ResolvedTags& tags, std::int64_t total, std::int64_t window);

// The conditions of one directory database; nothing when the answer is empty without a query
// (a directory that shows neither images nor videos, or a required tag that does not exist).
std::optional<SqlConditions> directory_conditions(const ImageListFilter& filter, const ResolvedTags& tags,
                                                  TagPlan plan = TagPlan::WalkOrder);

// The conditions over the library-wide tables, for the visible directories (every directory when
// `visible` is null; nothing when it is an empty set).
std::optional<SqlConditions> library_conditions(const ImageListFilter& filter,
                                                const std::unordered_set<std::int64_t>* visible);

// The ORDER BY clause of a sort name; any other name takes the one of "newest".
std::string_view order_by_clause(std::string_view sort);
// The same for the library-wide query, whose resolution clauses are written without blanks.
std::string_view library_order_by_clause(std::string_view sort);

// The first condition of every directory's list: the image has a file that is neither missing nor
// discarded in curation.
extern const std::string_view kDirectoryStandingCondition;

// The 23 columns of a directory list row and the 22 of a library-wide one.
extern const std::string_view kDirectoryRowColumns;
extern const std::string_view kLibraryRowColumns;

// "SELECT COUNT(*) FROM images i {where}".
std::string count_sql(const SqlConditions& c);
// "SELECT {columns} FROM images i {where} {order} LIMIT ?n+1 OFFSET ?n+2".
std::string page_sql(std::string_view columns, const SqlConditions& c, std::string_view order_by);

// Binds the parameters from 1 on, then `extra` after them.
db::Result<void> bind_list_params(db::Statement& statement, std::span<const SqlValue> params,
                                  std::span<const std::int64_t> extra = {});

// How many parameters one statement of this connection may carry, capped for IN lists.
std::size_t in_list_chunk(db::Connection& connection);
// "?,?,...,?" with n parameters, numbered 1 to n by position.
std::string placeholder_list(std::size_t n);
// The length an IN list of `n` values is written with, so that a few statement texts serve every
// length and can be kept with the connection: the next power of two from 8 on, at most `chunk`
// (n itself never exceeds it). The places past the values stay unbound, and NULL matches
// nothing.
std::size_t in_list_length(std::size_t n, std::size_t chunk);

// The lower bound of a timeframe as stored-time text ("YYYY-MM-DD HH:MM:SS.mmm", UTC), or nothing
// for a word outside the four.
std::optional<std::string> timeframe_bound(std::string_view timeframe, util::SystemTime now);

}  // namespace mirrowdale::services::image_search
