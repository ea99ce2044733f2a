// The checks before a start, which write nothing and start nothing:
//   POST /api/settings/migration/validate         {mode: "full"|"selective", directory_ids?}
//   POST /api/settings/migration/import/validate  {mode, directory_ids?}: none means every directory
// Each looks at the chosen directories' rows, folders and databases, counts their images and
// sizes, and (for a migration) samples a few file records to see whether the media can be reached.

#include <filesystem>

#include "db/directory_records.hpp"
#include "db/migration_reads.hpp"
#include "routes/migration/mod.hpp"
#include "routes/migration/route_support.hpp"
#include "server/extract.hpp"
#include "services/migration/directory_copy.hpp"
#include "services/migration/migration_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::migration {
namespace {

namespace mig = services::migration;

// Which route is asking. Import takes any `mode` word, labels directories by display name and
// skips the file sampling.
enum class Check { Migration, Import };

// Given when there is nothing to examine.
json short_answer(std::string_view text) {
    // Unlike the full answer of `run_check`, this one carries no `directory_count`.
    return json{{"errors", json::array({text})}, {"estimated_size", 0}, {"image_count", 0}, {"valid", false}};
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    // The `error_code` overload keeps this from throwing: a path that cannot be looked up, for
    // instance for lack of permission, counts as absent.
    return std::filesystem::exists(path, ec);
}

// Gathered over all the directories of one request. Problems are collected rather than returned,
// so one bad directory does not hide those after it.
struct Totals {
    std::vector<std::string> errors;
    std::int64_t images = 0;
    std::int64_t size = 0;
};

// One directory's checks; a failing sampling statement ends the whole request.
ApiResult<void> examine(const db::Library& library, db::Connection& main, std::int64_t id, Check check,
                        Totals& totals) {
    // A row that cannot be read is reported as missing, as one that is not there.
    auto place = db::find_named_watch_directory(main, id).value_or(std::nullopt);
    if (!place) {
        totals.errors.push_back(fmt::format("Directory ID {} not found in database", id));
        return {};
    }
    const std::string& path = place->path;
    const std::optional<std::string>& name = place->name;
    // The name used in the messages below; a migration falls back to the full path when the
    // directory has no name.
    const std::string label = check == Check::Import ? mig::directory_display_name(path, name) : name.value_or(path);
    // No return here: a missing folder is noted, and the directory's database is still opened and
    // counted.
    if (!path_exists(path)) totals.errors.push_back(fmt::format("Directory '{}' path does not exist: {}", label, path));
    // Two layers: an empty outer value means the directory has no database, while an error inside
    // means there is one whose pool could not be made.
    auto pool = mig::existing_directory_db(library, id);
    if (!pool) {
        totals.errors.push_back(fmt::format("Directory '{}' (id={}) has no per-directory database", label, id));
        return {};
    }
    if (!*pool) {
        totals.errors.push_back(fmt::format("Directory '{}' DB pool creation failed: {}", label, pool->error()));
        return {};
    }
    auto connection = (*pool)->get();
    if (!connection) {
        totals.errors.push_back(fmt::format("Directory '{}' DB connection failed: {}", label, connection.error()));
        return {};
    }
    // A query that fails adds 0 to the total and no entry to `errors`.
    totals.images += db::count_images(**connection).value_or(0);
    totals.size += db::directory_images_size(**connection).value_or(0);
    if (check == Check::Import) return {};

    TRY_DB(sample, db::sample_present_file_paths(**connection, 5));
    const auto sampled = sample.size();
    // An empty sample leaves this at 0 and adds no error. With 5 paths sampled and 2 of them gone,
    // the message reads "2 of 5 sampled files are inaccessible".
    std::size_t inaccessible = 0;
    for (const auto& file : sample)
        if (!path_exists(file)) ++inaccessible;
    if (inaccessible > 0)
        totals.errors.push_back(
            fmt::format("Directory '{}': {} of {} sampled files are inaccessible", label, inaccessible, sampled));
    return {};
}

// Settles which directories to look at, then adds them up. `mode` is empty for an import, so
// neither comparison with a mode matches and the ids alone decide: [] lists every directory, [3,
// 7] passes both branches and is used as given. Full replaces whatever ids were sent, and
// Selective never falls back to the listing.
ApiResult<json> run_check(const db::Library& library, Check check, std::optional<mig::MigrationMode> mode,
                          std::vector<std::int64_t> ids) {
    TRY_WITH(main, library.pool.get(), util::pool_error);
    if (mode == mig::MigrationMode::Selective) {
        if (ids.empty()) return short_answer("Selective mode requires at least one directory_id");
    } else if (mode == mig::MigrationMode::Full || ids.empty()) {
        TRY(listed, all_directory_ids(*main));
        ids = std::move(listed);
        if (ids.empty())
            return short_answer(check == Check::Import ? "No directories found to import"
                                                       : "No directories found to migrate");
    }
    Totals totals;
    // An id given twice is examined and counted twice, so [4, 4] reports a `directory_count` of 2
    // and doubles that directory's images and size.
    for (auto id : ids) TRY_OK(examine(library, *main, id, check, totals));
    // Must be taken before `errors` is moved into the answer below.
    const bool valid = totals.errors.empty();
    return json{{"directory_count", ids.size()},
                {"errors", std::move(totals.errors)},
                {"estimated_size", totals.size},
                {"image_count", totals.images},
                {"valid", valid}};
}

// Refusals come in a fixed order: the body's shape, then the mode word, then a run under way. Only
// after these does the work go to the blocking pool, since it opens databases and touches the
// disk.
asio::awaitable<http::Response> validate(http::Request& request, state::AppState& state, Check check) {
    auto body = server::read_json_body(request, mode_and_ids_record());
    if (!body) co_return std::move(body.error());
    std::optional<mig::MigrationMode> mode;
    if (check == Check::Migration) {
        auto parsed = migration_mode(*body);
        if (!parsed) co_return std::move(parsed.error());
        mode = *parsed;
    }
    // This only looks at the state and reserves nothing; a run may still start while the checks
    // are going on.
    if (state->migration->snapshot().status == mig::MigrationStatus::Running)
        co_return server::api_error_response(ApiError::bad_request("A migration is already in progress"));
    // The job owns its ids and library handle. It is `mutable` so that the ids can be moved out,
    // which makes it good for one call.
    auto work = [library = state->libraries->primary(), check, mode, ids = body_ids(*body)]() mutable {
        return run_check(*library, check, mode, std::move(ids));
    };
    co_return server::json_result_response(joined(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> validate_migration(http::Request& request, state::AppState& state) {
    co_return co_await validate(request, state, Check::Migration);
}

asio::awaitable<http::Response> validate_import(http::Request& request, state::AppState& state) {
    co_return co_await validate(request, state, Check::Import);
}

}  // namespace

void register_validation_routes(server::Router& router) {
    router.post("/api/settings/migration/validate", validate_migration);
    router.post("/api/settings/migration/import/validate", validate_import);
}

}  // namespace mirrowdale::routes::migration
