// GET /api/tags/stats/overview, GET /api/tags/{tag_name} and PATCH /api/tags/{tag_name}/category.
//
// The statistics and one tag's record tell a restricted client (see visible_tags.hpp) no more
// than the list does: the statistics cover the tags of the images it could find, with those
// images' counts, and a tag it could not find is not found. The category change is a write
// route; access control has admitted its caller.

#include <algorithm>
#include <limits>
#include <map>

#include "db/library_tags.hpp"
#include "routes/prelude.hpp"
#include "routes/tags/handlers.hpp"
#include "routes/tags/visible_tags.hpp"
#include "server/query_fields.hpp"
#include "state/lookups.hpp"
#include "util/int_range.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::tags {

namespace {

using server::QueryFields;
using Peer = std::optional<boost::asio::ip::tcp::endpoint>;

// Upper bound of top_tags in both the restricted and the unrestricted statistics.
constexpr std::size_t kTopTags = 10;

using util::fits_int32;

struct TopTag {
    std::string name;
    std::int64_t count;
};

// Gives both kinds of statistics the same shape, so a client cannot tell from the fields which one
// it got. The order of `top` is kept as it comes; sorting and cutting are the caller's work.
json stats_answer(std::int64_t total, const std::map<std::string, std::int64_t>& by_category,
                  const std::vector<TopTag>& top) {
    json categories = json::object();
    for (const auto& [category, count] : by_category) categories[category] = count;
    json top_tags = json::array();
    for (const auto& tag : top) top_tags.push_back(json{{"count", tag.count}, {"name", tag.name}});
    return json{{"by_category", std::move(categories)}, {"top_tags", std::move(top_tags)}, {"total", total}};
}

ApiResult<json> unrestricted_stats(db::Connection& conn) {
    TRY_DB(total, db::count_tags(conn));
    TRY_DB(by_category, db::tag_counts_by_category(conn));
    TRY_DB(most_used, db::most_used_tags(conn, static_cast<std::int64_t>(kTopTags)));
    std::vector<TopTag> top;
    // A count that does not fit 32 bits drops its tag instead of being cut to a wrong number, so
    // fewer than ten tags may be shown.
    for (auto& tag : most_used)
        if (fits_int32(tag.count)) top.push_back({std::move(tag.name), tag.count});
    return stats_answer(total, by_category, top);
}

// Over the tags of the visible images only, each counted by those images; the most used first,
// ties by name.
ApiResult<json> restricted_stats(db::Connection& conn, const VisibleTagCounts& counts) {
    std::map<std::string, std::int64_t> by_category;
    std::vector<TopTag> tags;
    const auto ids = tag_ids(counts);
    // The map holds only ids and counts; names and categories come from the library database. The
    // at() below throws for an id outside the map, so this query must return only rows for the ids
    // it was given.
    TRY_DB(rows, db::tags_with_ids(conn, ids));
    for (auto& row : rows) {
        // Counts tags, not images: three visible artist tags make "artist" 3, however many images
        // carry them.
        ++by_category[row.category];
        auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(counts.at(row.id)));
        tags.push_back({std::move(row.name), count});
    }
    // Must be taken before the resize below: with 25 visible tags the total is 25 although ten are
    // shown.
    const auto total = static_cast<std::int64_t>(tags.size());
    // Example: cat 5, ant 5 and dog 9 come out as dog, ant, cat. The tie-break by name keeps the
    // answer stable, since the ids come from an unordered map.
    auto order = [](const TopTag& a, const TopTag& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; };
    // With fewer than ten tags the sort's middle position would otherwise lie past the end of the
    // vector.
    const std::size_t shown = std::min(kTopTags, tags.size());
    // Only the first `shown` places are put in order; what follows is left in no particular order
    // and is cut off by the resize.
    std::partial_sort(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(shown), tags.end(), order);
    tags.resize(shown);
    return stats_answer(total, by_category, tags);
}

ApiResult<json> get_tag_stats_body(state::AppState state, Peer peer, std::optional<std::string> library_id) {
    TRY(library, state::find_library(state, library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    TRY(restriction, tag_restriction(state, peer, *library, connection.get()));
    // An empty optional means no restriction. A map with no entries is still a restriction and
    // must take this branch, or a client that may see nothing would get the statistics of the
    // whole library.
    if (restriction) return restricted_stats(connection.get(), *restriction);
    return unrestricted_stats(connection.get());
}

// Looks the tag up by its normal form, then replaces the stored count by the visible one for a
// restricted client. It counts this one tag directly instead of building the map of all tags that
// the statistics need.
ApiResult<json> get_tag_body(state::AppState state, Peer peer, std::string tag_name,
                             std::optional<std::string> library_id) {
    TRY(library, state::find_library(state, library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    // Empty for a client that sees everything; the stored count is then answered unchanged.
    TRY(visible, restricting_directories(state, peer, conn));

    const std::string name = normalize_tag_name(tag_name);
    TRY_DB(found, db::find_tag(conn, name));
    if (!found) return std::unexpected(ApiError::not_found("Tag not found"));
    auto& tag = *found;
    std::int64_t post_count = tag.post_count;
    // Tests the stored count, before any replacement, so a restricted client gets this error too.
    if (!fits_int32(post_count)) return std::unexpected(db_error("post_count out of range"));
    if (visible) {
        post_count = visible_count_of_tag(*library, *visible, state::client_view(state, peer).locked, tag.id);
        // Same error and text as for a tag that does not exist, so the answer does not reveal that
        // a hidden tag is in the library.
        if (post_count == 0) return std::unexpected(ApiError::not_found("Tag not found"));
        post_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(post_count));
    }
    return json{{"id", tag.id},
                {"name", std::move(tag.name)},
                {"category", std::move(tag.category)},
                {"post_count", post_count},
                {"created_at", tag.created_at ? json(*tag.created_at) : json(nullptr)}};
}

// Does not check the category word itself: set_tag_category must have passed it through
// is_tag_category first.
ApiResult<json> set_tag_category_body(state::AppState state, std::string tag_name, std::string category,
                                      std::optional<std::string> library_id) {
    TRY(library, state::find_library(state, library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    const std::string name = normalize_tag_name(tag_name);
    TRY_DB(changed, db::set_tag_category(connection.get(), name, category));
    // No changed row is taken to mean that no tag has this name.
    if (changed == 0) return std::unexpected(ApiError::not_found("Tag not found"));
    // Answers with the normal form that was searched for, not the text of the path: "Long Hair"
    // comes back as "long_hair".
    return json{{"category", category}, {"name", name}};
}

}  // namespace

asio::awaitable<http::Response> get_tag_stats(http::Request& request, state::AppState& state) {
    auto fields = QueryFields::read(request, {"library_id"});
    if (!fields) co_return std::move(fields.error());
    // The work runs on the blocking pool, so it captures copies of the peer and the field rather
    // than references into the request. The same holds for the other handlers here.
    auto work = [state, peer = request.peer, library_id = fields->text("library_id")]() {
        return get_tag_stats_body(state, peer, library_id);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

// Path and query are both read before any blocking work starts, so a malformed request costs no
// pool thread and no database connection.
asio::awaitable<http::Response> get_tag(http::Request& request, state::AppState& state) {
    auto name = server::path_text(request, "tag_name");
    if (!name) co_return std::move(name.error());
    auto fields = QueryFields::read(request, {"library_id"});
    if (!fields) co_return std::move(fields.error());
    auto work = [state, peer = request.peer, name = std::move(*name), library_id = fields->text("library_id")]() {
        return get_tag_body(state, peer, name, library_id);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

// The new category comes from the query string, not from a request body. The checks run in order:
// path, known fields, presence of the category, then its value; each returns before the database
// is touched.
asio::awaitable<http::Response> set_tag_category(http::Request& request, state::AppState& state) {
    auto name = server::path_text(request, "tag_name");
    if (!name) co_return std::move(name.error());
    auto fields = QueryFields::read(request, {"category", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto category = fields->text("category");
    if (!category) co_return server::plain_refusal(400, "Failed to deserialize query string: missing field `category`");
    // The match is exact, so "Artist" is refused while "artist" passes.
    if (!is_tag_category(*category))
        co_return server::api_error_response(ApiError::bad_request(fmt::format("Invalid category: {}", *category)));
    auto work = [state, name = std::move(*name), category = std::move(*category),
                 library_id = fields->text("library_id")]() {
        return set_tag_category_body(state, name, category, library_id);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace mirrowdale::routes::tags
