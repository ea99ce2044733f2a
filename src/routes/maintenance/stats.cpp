// GET /api/library/stats: image, favourite, rating and missing-file counts summed over the
// primary library's directory databases, with its tag, directory and waiting-task counts.
// GET /api/library/untagged: images without any tag, summed the same way.
//
// Both describe the primary library whatever the query says.  A directory database that cannot
// be opened, or a count that fails, adds nothing (a rating count that fails part-way, none of its
// ratings); only a missing main connection fails the call.

#include <map>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/library_stats.hpp"
#include "db/library_tags.hpp"
#include "routes/maintenance/stats.hpp"
#include "routes/prelude.hpp"
#include "server/joined_response.hpp"
#include "state/app_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::maintenance {

namespace {

std::int64_t or_zero(const db::Result<std::int64_t>& count) { return count.value_or(0); }

struct ImageFigures {
    std::int64_t total = 0, favorites = 0, missing = 0;
    std::map<std::string, std::int64_t> by_rating;

    // The total and its ratings count the images the list shows, as the directories' cards do:
    // those with a file that is neither missing nor discarded.
    void add(db::Connection& c) {
        total += or_zero(db::count_listed_images(c));
        favorites += or_zero(db::count_favorite_images(c));
        if (auto ratings = db::listed_images_by_rating(c))
            for (const auto& [rating, count] : *ratings) by_rating[rating.empty() ? "unrated" : rating] += count;
        missing += or_zero(db::count_missing_files(c));
    }
};

// `visit(connection)` for each directory database of the library that opens, in listing order.
template <class Visit>
void each_directory_db(const db::Library& library, Visit visit) {
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) continue;
        auto connection = pool->get();
        if (!connection) continue;
        visit(connection->get());
    }
}

ApiResult<> library_stats(const state::AppState& state) {
    const auto& primary = *state->libraries->primary();
    json queue;
    std::int64_t tags = 0, directories = 0;
    {
        // The main database's figures first, and its connection back before any directory's.
        TRY_WITH(main, primary.pool.get(), util::pool_error);
        auto& c = main.get();
        queue = {{"pending", or_zero(db::count_tasks_in_status(c, "pending"))},
                 {"processing", or_zero(db::count_tasks_in_status(c, "processing"))}};
        tags = or_zero(db::count_tags(c));
        directories = or_zero(db::count_watch_directories(c));
    }
    ImageFigures figures;
    each_directory_db(primary, [&](db::Connection& c) { figures.add(c); });
    return json{{"by_rating", figures.by_rating},  {"favorites", figures.favorites}, {"missing_files", figures.missing},
                {"queue", std::move(queue)},       {"total_images", figures.total},  {"total_tags", tags},
                {"watch_directories", directories}};
}

ApiResult<> untagged_count(const state::AppState& state) {
    std::int64_t untagged = 0;
    each_directory_db(*state->libraries->primary(),
                      [&](db::Connection& c) { untagged += or_zero(db::count_untagged_images(c)); });
    return json{{"untagged_count", untagged}};
}

boost::asio::awaitable<http::Response> get_library_stats(http::Request&, state::AppState& state) {
    auto work = [state] { return library_stats(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> get_untagged_count(http::Request&, state::AppState& state) {
    auto work = [state] { return untagged_count(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace

void register_stats_routes(server::Router& router) {
    router.get("/api/library/stats", get_library_stats);
    router.get("/api/library/untagged", get_untagged_count);
}

}  // namespace mirrowdale::routes::maintenance
