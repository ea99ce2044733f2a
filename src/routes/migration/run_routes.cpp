// The run of a migration:
//   POST /api/settings/migration/start         {mode: "full"|"selective", directory_ids?}
//   POST /api/settings/migration/import/start  {mode, directory_ids?}: none given means every
//                                              watched directory
//   POST /api/settings/migration/stop          asks the running migration to stop
//   GET  /api/settings/migration/status        the state of the current or last run
//   GET  /api/settings/migration/events        the migration channel as server-sent events
//
// A start's running check and its update of the record are one locked step, and each run has its
// own number, so two starts never both run and a stopped run cannot write over a newer one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "routes/migration/mod.hpp"
#include "routes/migration/route_support.hpp"
#include "server/event_stream.hpp"
#include "server/extract.hpp"
#include "services/migration/migration_state.hpp"
#include "services/migration/runner.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::migration {
namespace {

using services::migration::Busy;
using services::migration::MigrationMode;

struct StartWords {
    std::string_view event_mode;  // the `mode` of "migration_started"
    std::string_view empty_refusal;
    std::string_view answer;
};

ApiError busy_refusal(Busy busy) {
    if (busy == Busy::Maintenance)
        return ApiError::bad_request("Migration data is being cleaned up; try again when that is done");
    return ApiError::bad_request("A migration is already in progress");
}

// The listing of every watched directory, off the async threads.
asio::awaitable<ApiResult<std::vector<std::int64_t>>> every_directory(const state::AppState& state) {
    auto work = [library = state->libraries->primary()]() -> ApiResult<std::vector<std::int64_t>> {
        TRY_WITH(main, library->pool.get(), util::pool_error);
        return all_directory_ids(*main);
    };
    CO_TRY_WITH(listed, co_await util::blocking(std::move(work)), ApiError::internal);
    co_return std::move(listed);
}

asio::awaitable<http::Response> start_run(state::AppState& state, MigrationMode mode, std::vector<std::int64_t> ids,
                                          const StartWords& words) {
    if (ids.empty()) co_return server::api_error_response(ApiError::bad_request(std::string(words.empty_refusal)));
    auto admission = state->migration->begin_run(mode, ids, util::now_rfc3339());
    if (admission.busy != Busy::None) co_return server::api_error_response(busy_refusal(admission.busy));
    services::broadcast_event(state->events->migration_events, "migration_started",
                              json{{"mode", words.event_mode}, {"directory_count", ids.size()}});
    services::migration::RunContext context{state->libraries->primary(), state->events, state->migration};
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, services::migration::run_migration(context, admission.generation, std::move(ids)),
                   [record = state->migration, generation = admission.generation](std::exception_ptr failure) {
                       // A run that ended by an exception still ends, so the next start may go.
                       if (failure) record->finish(generation, util::now_rfc3339());
                   });
    co_return server::json_result_response(json{{"success", true}, {"message", words.answer}});
}

// Refused while a run is under way, before any check of the request's ids.
std::optional<http::Response> refuse_while_running(const state::AppState& state) {
    auto record = state->migration->snapshot();
    if (record.status == services::migration::MigrationStatus::Running)
        return server::api_error_response(ApiError::bad_request("A migration is already in progress"));
    return std::nullopt;
}

asio::awaitable<http::Response> start_migration(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, mode_and_ids_record());
    if (!body) co_return std::move(body.error());
    auto mode = migration_mode(*body);
    if (!mode) co_return std::move(mode.error());
    if (auto refused = refuse_while_running(state)) co_return std::move(*refused);
    std::vector<std::int64_t> ids;
    if (*mode == MigrationMode::Selective) {
        ids = body_ids(*body);
        if (ids.empty())
            co_return server::api_error_response(
                ApiError::bad_request("Selective mode requires at least one directory_id"));
    } else {
        auto listed = co_await every_directory(state);
        if (!listed) co_return server::api_error_response(std::move(listed.error()));
        ids = std::move(*listed);
    }
    const StartWords words{*mode == MigrationMode::Full ? "full" : "selective", "No directories to migrate",
                           "Migration started"};
    co_return co_await start_run(state, *mode, std::move(ids), words);
}

asio::awaitable<http::Response> start_import(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, mode_and_ids_record());
    if (!body) co_return std::move(body.error());
    if (auto refused = refuse_while_running(state)) co_return std::move(*refused);
    auto ids = body_ids(*body);
    if (ids.empty()) {
        auto listed = co_await every_directory(state);
        if (!listed) co_return server::api_error_response(std::move(listed.error()));
        ids = std::move(*listed);
    }
    const StartWords words{"import", "No directories to import", "Import started"};
    co_return co_await start_run(state, MigrationMode::Selective, std::move(ids), words);
}

asio::awaitable<http::Response> stop_migration(http::Request&, state::AppState& state) {
    if (!state->migration->stop(util::now_rfc3339()))
        co_return server::api_error_response(ApiError::bad_request("No migration is currently running"));
    services::broadcast_event(state->events->migration_events, "migration_error",
                              json{{"error", "Migration cancelled by user"}});
    co_return server::json_result_response(json{{"success", true}, {"message", "Migration cancellation requested"}});
}

asio::awaitable<http::Response> get_migration_status(http::Request&, state::AppState& state) {
    co_return server::json_result_response(services::migration::status_json(state->migration->snapshot()));
}

asio::awaitable<http::Response> stream_migration_events(http::Request&, state::AppState& state) {
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    response.body = http::ChunkStream{server::sse_event_stream(state->events->migration_events.subscribe(), {})};
    co_return response;
}

}  // namespace

void register_run_routes(server::Router& router) {
    router.post("/api/settings/migration/start", start_migration);
    router.post("/api/settings/migration/import/start", start_import);
    router.post("/api/settings/migration/stop", stop_migration);
    router.get("/api/settings/migration/status", get_migration_status);
    router.get("/api/settings/migration/events", stream_migration_events);
}

}  // namespace mirrowdale::routes::migration
