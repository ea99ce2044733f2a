// The work after a migration:
//   POST /api/settings/migration/verify         counts of the main database against the directory ones
//   POST /api/settings/migration/cleanup        removes the copied images from the main database again
//   POST /api/settings/migration/delete-source  {mode, directory_ids?}: deletes the directory
//                                               databases whose rows the main database holds in full
// Cleanup and source deletion are refused while a run is under way and keep a new run from
// starting while they work; verification reads only.

#include "routes/migration/mod.hpp"
#include "routes/migration/route_support.hpp"
#include "server/extract.hpp"
#include "services/migration/migration_state.hpp"
#include "services/migration/source_checks.hpp"

namespace mirrowdale::routes::migration {
namespace {

namespace mig = services::migration;

// Holds off starts for as long as it lives.
class MaintenanceHold {
public:
    explicit MaintenanceHold(std::shared_ptr<mig::MigrationState> state) : state_(std::move(state)) {
        busy_ = state_->begin_maintenance();
    }
    ~MaintenanceHold() {
        if (busy_ == mig::Busy::None) state_->end_maintenance();
    }
    MaintenanceHold(const MaintenanceHold&) = delete;
    MaintenanceHold& operator=(const MaintenanceHold&) = delete;
    mig::Busy busy() const { return busy_; }

private:
    std::shared_ptr<mig::MigrationState> state_;
    mig::Busy busy_;
};

ApiError refusal(mig::Busy busy, std::string_view running_text) {
    if (busy == mig::Busy::Maintenance) return ApiError::bad_request("Another migration clean-up is in progress");
    return ApiError::bad_request(std::string(running_text));
}

asio::awaitable<http::Response> verify_migration(http::Request&, state::AppState& state) {
    auto work = [library = state->libraries->primary()] { return mig::verify_migration(*library); };
    co_return server::json_result_response(joined(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> cleanup_migration(http::Request&, state::AppState& state) {
    MaintenanceHold hold(state->migration);
    if (hold.busy() != mig::Busy::None)
        co_return server::api_error_response(refusal(hold.busy(), "Cannot cleanup while migration is running"));
    auto work = [library = state->libraries->primary()] { return mig::cleanup_migrated(*library); };
    auto outcome = joined(co_await util::blocking(std::move(work)));
    if (outcome) state->migration->reset();
    co_return server::json_result_response(std::move(outcome));
}

asio::awaitable<http::Response> delete_migration_sources(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, mode_and_ids_record());
    if (!body) co_return std::move(body.error());
    MaintenanceHold hold(state->migration);
    if (hold.busy() != mig::Busy::None)
        co_return server::api_error_response(
            refusal(hold.busy(), "Cannot delete source data while migration is running"));
    std::optional<std::vector<std::int64_t>> only;
    if (body->contains("directory_ids")) only = body_ids(*body);
    auto work = [library = state->libraries->primary(), only]() -> ApiResult<json> {
        return mig::delete_verified_sources(*library, only);
    };
    co_return server::json_result_response(joined(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_finishing_routes(server::Router& router) {
    router.post("/api/settings/migration/verify", verify_migration);
    router.post("/api/settings/migration/cleanup", cleanup_migration);
    router.post("/api/settings/migration/delete-source", delete_migration_sources);
}

}  // namespace mirrowdale::routes::migration
