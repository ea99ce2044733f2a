// POST /api/settings/wd14-sidecar/{import,absorb,export}: one WD14 tag-file operation per request,
// answered with its report. The WD14 add-on must be installed; the work runs on the blocking pool
// and waits there while another operation runs. Failures of single sidecars are results inside
// a 200 answer.  A directory hidden from the client is answered as one without a database, and
// nothing of the request runs.

#include "routes/wd14_sidecar/mod.hpp"

#include <map>

#include "routes/prelude.hpp"
#include "services/addons/catalogue.hpp"
#include "services/addons/manager.hpp"
#include "services/wd14_sidecar/operation.hpp"
#include "state/app_state.hpp"
#include "state/lookups.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::wd14_sidecar {

namespace {

namespace wd14 = services::wd14_sidecar;

const util::Record kRequest{"Wd14Request",
                            {{"directories", FieldKind::Array, Presence::Required, FieldKind::Any},
                             {"overwrite", FieldKind::Boolean, Presence::Defaulted}}};
const util::Record kSelection{"DirectorySelection",
                              {{"library_id", FieldKind::String}, {"directory_id", FieldKind::Integer}}};

std::expected<wd14::Wd14Request, http::Response> extract_wd14_request(const http::Request& request) {
    TRY(body, server::read_json_body(request, kRequest));
    wd14::Wd14Request out;
    out.overwrite = body.value("overwrite", false);
    for (const auto& element : (body)["directories"]) {
        auto selection = util::fit_record(element, kSelection);
        if (!selection)
            return std::unexpected(server::plain_refusal(
                422, fmt::format("Failed to deserialize the JSON body into the target type: directories: {}",
                                 selection.error())));
        out.directories.push_back(
            {(*selection)["library_id"].get<std::string>(), (*selection)["directory_id"].get<std::int64_t>()});
    }
    return out;
}

// The first selected directory the client may not see, answered as the operation answers a
// directory that has no database; nothing when every one may be seen.  A request the operation
// refuses as a whole is left to it, so that its answer comes first as it would for any directory.
// Blocking.
util::ApiResult<void> refuse_hidden_selections(const state::AppState& state,
                                               const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                               wd14::Wd14Operation operation, const wd14::Wd14Request& request) {
    if (request.directories.empty() || request.directories.size() > wd14::kMaxSelections ||
        (request.overwrite && operation != wd14::Wd14Operation::Export))
        return {};
    if (state::client_view(state, peer).sees_all()) return {};
    std::map<std::string, state::DirectoryVisibility> seen;
    for (const auto& [library_id, directory_id] : request.directories) {
        auto library = state->libraries->get_library(library_id);
        if (!library) continue;
        auto known = seen.find(library_id);
        if (known == seen.end()) {
            TRY(visible, state::client_visible_directories(state, peer, *library));
            known = seen.emplace(library_id, std::move(visible)).first;
        }
        if (!known->second.admits(directory_id))
            return std::unexpected(
                ApiError::not_found(fmt::format("Directory database not found for {}:{}", library_id, directory_id)));
    }
    return {};
}

bool wd14_addon_installed(const state::AppState& state) {
    const auto* definition = services::addons::find_addon("wd14-sidecar");
    return definition && state->addons && state->addons->is_installed(*definition);
}

http::Response wd14_report_response(util::ApiResult<wd14::Wd14Report> outcome) {
    if (!outcome) return server::api_error_response(std::move(outcome.error()));
    return http::Response::text(200, util::to_compact(wd14::report_json(*outcome)), "application/json");
}

asio::awaitable<http::Response> run_wd14_request(http::Request& request, state::AppState& state,
                                                 wd14::Wd14Operation operation) {
    auto body = extract_wd14_request(request);
    if (!body) co_return std::move(body.error());
    if (!wd14_addon_installed(state))
        co_return server::api_error_response(
            ApiError::service_unavailable("Install WD14 Text Sidecars before running sidecar operations"));
    auto work = [state, operation, peer = request.peer,
                 body = std::move(*body)]() mutable -> util::ApiResult<wd14::Wd14Report> {
        TRY_OK(refuse_hidden_selections(state, peer, operation, body));
        return wd14::run_wd14_operation(*state->libraries, operation, std::move(body));
    };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    co_return wd14_report_response(std::move(*joined));
}

asio::awaitable<http::Response> import_wd14_sidecars(http::Request& request, state::AppState& state) {
    co_return co_await run_wd14_request(request, state, wd14::Wd14Operation::Import);
}

asio::awaitable<http::Response> absorb_wd14_sidecars(http::Request& request, state::AppState& state) {
    co_return co_await run_wd14_request(request, state, wd14::Wd14Operation::Absorb);
}

asio::awaitable<http::Response> export_wd14_sidecars(http::Request& request, state::AppState& state) {
    co_return co_await run_wd14_request(request, state, wd14::Wd14Operation::Export);
}

}  // namespace

void register_wd14_sidecar_routes(server::Router& router) {
    router.post("/api/settings/wd14-sidecar/import", import_wd14_sidecars);
    router.post("/api/settings/wd14-sidecar/absorb", absorb_wd14_sidecars);
    router.post("/api/settings/wd14-sidecar/export", export_wd14_sidecars);
}

}  // namespace mirrowdale::routes::wd14_sidecar
