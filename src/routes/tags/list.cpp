// GET /api/tags (the paged list) and GET /api/tags/autocomplete (name completion).
//
// Both show a restricted client only the tags of images it could find (see visible_tags.hpp).
// The list also replaces each tag's stored count by the count of those images; completion keeps
// the stored count and only leaves out what the client may not learn of.

#include <algorithm>
#include <limits>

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

// A larger per_page is lowered to this, not refused, and the answer reports the lowered value.
constexpr std::int64_t kMaxPerPage = 200;
// The same for completion: a limit of 500 becomes 50, and 0 becomes 1.
constexpr std::int64_t kMaxCompletions = 50;

using util::fits_int32;

// The list_tags handler fills these fields by position and repeats the defaults 1, 50 and "count",
// so a change of order or default has to be made in both places.
struct ListQuery {
    std::optional<std::string> q;
    std::optional<std::string> category;
    std::int64_t page = 1;
    std::int64_t per_page = 50;
    std::string sort = "count";
    std::optional<std::string> library_id;
};

// An unknown word is no error; it sorts by count, as "count" itself does.
db::TagListOrder list_order(std::string_view sort) {
    if (sort == "name") return db::TagListOrder::by_name;
    if (sort == "newest") return db::TagListOrder::newest;
    return db::TagListOrder::by_count;
}

// Builds one filter and uses it for both the total and the page, so the two describe the same set
// of tags. Values out of range are corrected here, while an unknown category is refused.
ApiResult<json> list_tags_body(state::AppState state, Peer peer, ListQuery query) {
    TRY(library, state::find_library(state, query.library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY(restriction, tag_restriction(state, peer, *library, conn));

    db::TagListFilter filter;
    // The search text gets the same normal form as a tag name and may match anywhere in it: "Long
    // Hair" becomes "%long_hair%".
    if (query.q) filter.name_like = fmt::format("%{}%", normalize_tag_name(*query.q));
    if (query.category) {
        if (!is_tag_category(*query.category))
            return std::unexpected(ApiError::bad_request(fmt::format("Invalid category: {}", *query.category)));
        filter.category = *query.category;
    }
    // Pages count from 1; zero and negative numbers mean the first page.
    const std::int64_t page = std::max<std::int64_t>(query.page, 1);
    // The lower bound of 1 also keeps the overflow test below from dividing by zero. Page 3 with
    // 50 per page gives offset 100.
    const std::int64_t per_page = std::clamp<std::int64_t>(query.per_page, 1, kMaxPerPage);
    // A page too far to count to is past the end of any list.
    const std::int64_t offset =
        page - 1 > std::numeric_limits<std::int64_t>::max() / per_page ? std::numeric_limits<std::int64_t>::max()
                                                                         : (page - 1) * per_page;
    // Shared by the early and the normal return. It reports the page and size actually used, not
    // those asked for.
    auto answer = [&](json tags, std::int64_t total) {
        return json{{"tags", std::move(tags)}, {"total", total}, {"page", page}, {"per_page", per_page}};
    };
    // An empty map means that the client may see no tag, unlike an empty optional, which means no
    // restriction. The answer is then known without a query.
    if (restriction && restriction->empty()) return answer(json::array(), 0);
    // Filtering by id inside the query, not afterwards, keeps the pages full and the total free of
    // hidden tags.
    if (restriction) filter.ids = tag_ids(*restriction);

    TRY_DB(total, db::count_listed_tags(conn, filter));
    TRY_DB(rows, db::list_tag_page(conn, filter, list_order(query.sort), per_page, offset));
    json tags = json::array();
    for (auto& row : rows) {
        // Left out rather than cut to 32 bits.
        if (!fits_int32(row.post_count)) continue;
        std::int64_t shown = row.post_count;
        if (restriction) {
            auto found = restriction->find(row.id);
            // A tag stored with 12 images of which the client could find 3 is shown with 3. The
            // order by count is still made by the query, before this replacement.
            shown =
                found == restriction->end() ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(found->second));
        }
        tags.push_back(json{{"id", row.id},
                            {"name", std::move(row.name)},
                            {"category", std::move(row.category)},
                            {"post_count", shown}});
    }
    return answer(std::move(tags), total);
}

struct CompletionQuery {
    std::string q;
    std::int64_t limit = 10;
    std::optional<std::string> library_id;
};

// Works from the visible directories instead of the full count map: it asks about one candidate at
// a time and stops once enough are found.
ApiResult<json> autocomplete_tags_body(state::AppState state, Peer peer, CompletionQuery query) {
    TRY(library, state::find_library(state, query.library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY(visible, restricting_directories(state, peer, conn));

    const std::string name = normalize_tag_name(query.q);
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, kMaxCompletions);
    json items = json::array();
    // Stays empty for an unrestricted client; the code below uses that to tell the two cases
    // apart.
    std::optional<TagSeenCheck> check;
    if (visible) {
        check.emplace(*library, *visible, state::client_view(state, peer).locked);
        // With no directory database opened, no tag could be seen, so the candidates need not be
        // walked.
        if (!check->any_directory()) return items;
    }

    // A restricted request walks the candidates in their order and keeps the visible ones until
    // the limit is reached; the others are passed over as though the statement had left them out.
    const std::int64_t candidates = check ? std::numeric_limits<std::int64_t>::max() : limit;
    // Returning true asks for the next candidate, false ends the walk. A hidden tag returns true
    // without using up the limit: with limit 2 and candidates a (hidden), b, c, d, the walk takes
    // b and c and stops before d. The range test comes first because seen() may query several
    // databases.
    auto take = [&](const db::ListedTag& tag) {
        if (!fits_int32(tag.post_count) || (check && !check->seen(tag.id))) return true;
        items.push_back(json{{"name", tag.name}, {"category", tag.category}, {"post_count", tag.post_count}});
        return static_cast<std::int64_t>(items.size()) < limit;
    };
    TRY_DB_OK(db::each_tag_completion(conn, name, candidates, take));
    return items;
}

}  // namespace

// A page or per_page that cannot be read as an integer is answered with the reader's error; a
// missing one gets its default.
asio::awaitable<http::Response> list_tags(http::Request& request, state::AppState& state) {
    auto fields = QueryFields::read(request, {"q", "category", "page", "per_page", "sort", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto page = fields->integer("page");
    if (!page) co_return std::move(page.error());
    auto per_page = fields->integer("per_page");
    if (!per_page) co_return std::move(per_page.error());
    // Positional initialisation: page and per_page have the same type, so swapping them would
    // still compile.
    ListQuery query{fields->text("q"), fields->text("category"), page->value_or(1), per_page->value_or(50),
                    fields->text("sort").value_or("count"), fields->text("library_id")};
    // Mutable so that the query can be moved out of the lambda, which is therefore good for one
    // call only.
    auto work = [state, peer = request.peer, query = std::move(query)]() mutable {
        return list_tags_body(state, peer, std::move(query));
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> autocomplete_tags(http::Request& request, state::AppState& state) {
    auto fields = QueryFields::read(request, {"q", "limit", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto q = fields->text("q");
    // q has no default, unlike the other fields, so its absence ends the request here.
    if (!q) co_return server::plain_refusal(400, "Failed to deserialize query string: missing field `q`");
    auto limit = fields->integer("limit");
    if (!limit) co_return std::move(limit.error());
    CompletionQuery query{std::move(*q), limit->value_or(10), fields->text("library_id")};
    auto work = [state, peer = request.peer, query = std::move(query)]() mutable {
        return autocomplete_tags_body(state, peer, std::move(query));
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace mirrowdale::routes::tags
