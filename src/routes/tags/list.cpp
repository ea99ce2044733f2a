// GET /api/tags (the paged list) and GET /api/tags/autocomplete (name completion).
//
// Both show a restricted client only the tags of images it could find (see visible_tags.hpp).
// The list also replaces each tag's stored count by the count of those images; completion keeps
// the stored count and only leaves out what the client may not learn of.

#include <algorithm>
#include <limits>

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

constexpr std::int64_t kMaxPerPage = 200;
constexpr std::int64_t kMaxCompletions = 50;

using util::fits_int32;

struct ListQuery {
    std::optional<std::string> q;
    std::optional<std::string> category;
    std::int64_t page = 1;
    std::int64_t per_page = 50;
    std::string sort = "count";
    std::optional<std::string> library_id;
};

std::string_view order_clause(std::string_view sort) {
    if (sort == "name") return "ORDER BY name ASC";
    if (sort == "newest") return "ORDER BY created_at DESC";
    return "ORDER BY post_count DESC";
}

ApiResult<json> list_tags_body(state::AppState state, Peer peer, ListQuery query) {
    TRY(library, state::find_library(state, query.library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY(restriction, tag_restriction(state, peer, *library, conn));

    std::vector<std::string> conditions;
    std::vector<std::string> parameters;
    if (query.q) {
        parameters.push_back(fmt::format("%{}%", normalize_tag_name(*query.q)));
        conditions.emplace_back("name LIKE ?1");
    }
    if (query.category) {
        if (!is_tag_category(*query.category))
            return std::unexpected(ApiError::bad_request(fmt::format("Invalid category: {}", *query.category)));
        parameters.push_back(*query.category);
        conditions.push_back(fmt::format("category = ?{}", parameters.size()));
    }
    const std::int64_t page = std::max<std::int64_t>(query.page, 1);
    const std::int64_t per_page = std::clamp<std::int64_t>(query.per_page, 1, kMaxPerPage);
    // A page too far to count to is past the end of any list.
    const std::int64_t offset =
        page - 1 > std::numeric_limits<std::int64_t>::max() / per_page ? std::numeric_limits<std::int64_t>::max()
                                                                         : (page - 1) * per_page;
    auto answer = [&](json tags, std::int64_t total) {
        return json{{"tags", std::move(tags)}, {"total", total}, {"page", page}, {"per_page", per_page}};
    };
    if (restriction && restriction->empty()) return answer(json::array(), 0);
    if (restriction) conditions.push_back(fmt::format("id IN ({})", tag_id_list(*restriction)));

    std::string where;
    for (const auto& condition : conditions) where += (where.empty() ? "WHERE " : " AND ") + condition;

    auto bind_filters = [&](db::Statement& statement) -> db::Result<void> {
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (auto bound = statement.bind(static_cast<int>(i + 1), std::string_view(parameters[i])); !bound)
                return bound;
        return {};
    };

    TRY_DB(count, conn.prepare(fmt::format("SELECT COUNT(*) FROM tags {}", where)));
    TRY_DB_OK(bind_filters(count));
    TRY_DB(counted, count.step());
    const std::int64_t total = counted ? count.column_int64(0) : 0;

    const int m = static_cast<int>(parameters.size());
    TRY_DB(rows, conn.prepare(fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                          where, order_clause(query.sort), m + 1, m + 2)));
    TRY_DB_OK(bind_filters(rows));
    TRY_DB_OK(rows.bind(m + 1, per_page));
    TRY_DB_OK(rows.bind(m + 2, offset));

    json tags = json::array();
    while (true) {
        auto row = rows.step();
        if (!row || !*row) break;
        if (rows.column_is_null(0) || rows.column_is_null(1) || rows.column_is_null(2)) continue;
        const std::int64_t id = rows.column_int64(0);
        const std::int64_t stored = rows.column_int64(3);
        if (!fits_int32(stored)) continue;
        std::int64_t shown = stored;
        if (restriction) {
            auto found = restriction->find(id);
            shown =
                found == restriction->end() ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(found->second));
        }
        tags.push_back(json{
            {"id", id}, {"name", rows.column_string(1)}, {"category", rows.column_string(2)}, {"post_count", shown}});
    }
    return answer(std::move(tags), total);
}

struct CompletionQuery {
    std::string q;
    std::int64_t limit = 10;
    std::optional<std::string> library_id;
};

constexpr std::string_view kCompletion =
    "SELECT id, name, category, post_count FROM ("
    "SELECT id, name, category, post_count, 0 AS priority "
    "FROM tags WHERE name LIKE ?1 "
    "UNION ALL "
    "SELECT id, name, category, post_count, 1 AS priority "
    "FROM tags WHERE name LIKE ?2 AND name NOT LIKE ?1"
    ") ORDER BY priority, post_count DESC LIMIT ?3";

ApiResult<json> autocomplete_tags_body(state::AppState state, Peer peer, CompletionQuery query) {
    TRY(library, state::find_library(state, query.library_id.value_or("primary")));
    TRY_WITH(connection, library->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY(visible, restricting_directories(state, peer, conn));

    const std::string name = normalize_tag_name(query.q);
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, kMaxCompletions);
    json items = json::array();
    std::optional<TagSeenCheck> check;
    if (visible) {
        check.emplace(*library, *visible, state::client_view(state, peer).locked);
        if (!check->any_directory()) return items;
    }

    TRY_DB(statement, conn.prepare(kCompletion));
    const std::string prefix = fmt::format("{}%", name);
    const std::string inner = fmt::format("%{}%", name);
    TRY_DB_OK(statement.bind(1, std::string_view(prefix)));
    TRY_DB_OK(statement.bind(2, std::string_view(inner)));
    // A restricted request walks the candidates in their order and keeps the visible ones until
    // the limit is reached; the others are passed over as though the statement had left them out.
    const std::int64_t candidates = check ? std::numeric_limits<std::int64_t>::max() : limit;
    TRY_DB_OK(statement.bind(3, candidates));
    while (static_cast<std::int64_t>(items.size()) < limit) {
        auto row = statement.step();
        if (!row || !*row) break;
        if (statement.column_is_null(1) || statement.column_is_null(2)) continue;
        const std::int64_t stored = statement.column_int64(3);
        if (!fits_int32(stored)) continue;
        if (check && !check->seen(statement.column_int64(0))) continue;
        items.push_back(json{
            {"name", statement.column_string(1)}, {"category", statement.column_string(2)}, {"post_count", stored}});
    }
    return items;
}

}  // namespace

asio::awaitable<http::Response> list_tags(http::Request& request, state::AppState& state) {
    auto fields = QueryFields::read(request, {"q", "category", "page", "per_page", "sort", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto page = fields->integer("page");
    if (!page) co_return std::move(page.error());
    auto per_page = fields->integer("per_page");
    if (!per_page) co_return std::move(per_page.error());
    ListQuery query{fields->text("q"), fields->text("category"), page->value_or(1), per_page->value_or(50),
                    fields->text("sort").value_or("count"), fields->text("library_id")};
    auto work = [state, peer = request.peer, query = std::move(query)]() mutable {
        return list_tags_body(state, peer, std::move(query));
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> autocomplete_tags(http::Request& request, state::AppState& state) {
    auto fields = QueryFields::read(request, {"q", "limit", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto q = fields->text("q");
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
