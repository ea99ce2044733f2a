// The migration screen's starting picture:
//   GET /api/settings/migration              where the image rows live now and the last run's state
//   GET /api/settings/migration/directories  every watched directory with its per-directory counts
//
// Both only read: a directory without a database is shown as such, never given an empty one.

#include <filesystem>

#include "db/directory_db.hpp"
#include "db/directory_records.hpp"
#include "db/migration_reads.hpp"
#include "routes/migration/mod.hpp"
#include "routes/migration/route_support.hpp"
#include "services/migration/directory_copy.hpp"
#include "services/migration/migration_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::migration {
namespace {

namespace mig = services::migration;

asio::awaitable<http::Response> get_migration_info(http::Request&, state::AppState& state) {
    // The run's fields in the answer all come from this one snapshot rather than from separate
    // reads of the state.
    auto record = state->migration->snapshot();
    const auto& library = state->libraries->primary();
    // The mode follows from the databases found in the folder, not from the run's status: a single
    // one left gives "per_directory" even after a completed run, and none gives "main_db".
    bool per_directory = !db::list_directory_db_ids(library->directory_dbs.directories_folder()).empty();
    co_return server::json_result_response(
        json{{"completed_at", record.completed_at ? json(*record.completed_at) : json(nullptr)},
             {"current_mode", per_directory ? "per_directory" : "main_db"},
             {"direction", mig::direction_text(record.direction)},
             {"errors", record.errors},
             {"progress", mig::progress_json(record.progress)},
             {"started_at", record.started_at ? json(*record.started_at) : json(nullptr)},
             {"status", mig::status_text(record.status)}});
}

// Zero counts beside a true `db_exists` can mean an empty database or one that could not be read.
struct DirectoryCounts {
    std::int64_t images = 0;
    std::int64_t size = 0;
    bool db_exists = false;
};

// The look-up answers on two levels: an empty outer value means there is no database, a failed
// inner one that it exists but gave no pool. `db_exists` is therefore set between the two checks,
// and later failures return it as true with zero counts.
DirectoryCounts directory_counts(const db::Library& library, std::int64_t id) {
    DirectoryCounts counts;
    auto pool = mig::existing_directory_db(library, id);
    if (!pool) return counts;
    counts.db_exists = true;
    if (!*pool) return counts;
    auto connection = (*pool)->get();
    if (!connection) return counts;
    // Each figure falls back to zero by itself, so a failed size still leaves the image count.
    counts.images = db::count_images(**connection).value_or(0);
    counts.size = db::directory_images_size(**connection).value_or(0);
    return counts;
}

// Only the main database can fail the whole call; trouble with one directory's database just
// leaves zeros in its entry. The main connection stays in use until every directory has been
// counted.
ApiResult<json> list_directories(const db::Library& library) {
    TRY_WITH(main, library.pool.get(), util::pool_error);
    TRY_DB(places, db::named_watch_directories(*main));
    json entries = json::array();
    for (const auto& [id, path, name] : places) {
        auto counts = directory_counts(library, id);
        // With an error code passed, a path that cannot be examined is reported as not existing
        // instead of throwing and losing the whole list.
        std::error_code ec;
        entries.push_back(json{{"db_exists", counts.db_exists},
                               {"id", id},
                               {"image_count", counts.images},
                               {"name", mig::directory_display_name(path, name)},
                               {"path", path},
                               {"path_exists", std::filesystem::exists(path, ec)},
                               {"total_file_size", counts.size}});
    }
    return json{{"directories", std::move(entries)}};
}

asio::awaitable<http::Response> list_migration_directories(http::Request&, state::AppState& state) {
    // Opening each directory's database and probing its path can be slow, so the list is built in
    // blocking work while the coroutine waits. The closure keeps its own copy of the library
    // handle.
    auto work = [library = state->libraries->primary()] { return list_directories(*library); };
    co_return server::json_result_response(joined(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_overview_routes(server::Router& router) {
    router.get("/api/settings/migration", get_migration_info);
    router.get("/api/settings/migration/directories", list_migration_directories);
}

}  // namespace mirrowdale::routes::migration
