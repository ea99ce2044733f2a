// GET  /api/settings/models                          {"models": [status of every model]}
// POST /api/settings/models/download                 {model_name} -> {model_name, status}
// GET  /api/settings/models/{model_name}/progress    one model's status
// Under /api/settings, so its access rules apply.

#include "routes/models/mod.hpp"

#include "routes/prelude.hpp"
#include "services/models/downloads.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::models {

namespace {

namespace svc = services::models;

const util::Record kModelDownloadRequest{"ModelDownloadRequest", {{"model_name", util::FieldKind::String}}};

// On success the pointer is not null, so callers may dereference it. They carry it into a blocking
// job, so the catalogue row has to stay in place until that job ends.
ApiResult<const svc::ModelDefinition*> known_model(const std::string& name) {
    if (auto* model = svc::find_model(name)) return model;
    return std::unexpected(ApiError::bad_request(fmt::format("Unknown model '{}'", name)));
}

asio::awaitable<http::Response> list_models(http::Request&, state::AppState& state) {
    // The job keeps its own copy of the `model_downloads` handle instead of a reference to
    // `state`.
    auto work = [downloads = state->model_downloads] {
        // An ordered array keeps each status's keys in the order `status_json` wrote them; plain
        // `json` would sort them.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (auto& model : svc::model_catalogue()) list.push_back(downloads->status_json(model));
        return nlohmann::ordered_json{{"models", std::move(list)}};
    };
    auto listed = co_await util::blocking(std::move(work));
    // `listed` is an error only when the hop to the pool failed, which is answered as an internal
    // error.
    if (!listed) co_return server::api_error_response(ApiError::internal(listed.error()));
    co_return server::json_result_response(ApiResult<nlohmann::ordered_json>(std::move(*listed)));
}

// The name is checked against the catalogue before any work is queued, so an unknown model is
// refused without reaching `downloads->start`. The answer does not wait for a finished download as
// such: it reports the status word that `start` returned.
asio::awaitable<http::Response> start_model_download(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kModelDownloadRequest);
    if (!body) co_return std::move(body.error());
    // Copied out of the body because it is used again in the answer, after the job.
    const std::string name = (*body)["model_name"].get<std::string>();
    auto model = known_model(name);
    if (!model) co_return server::api_error_response(std::move(model.error()));
    auto work = [downloads = state->model_downloads, row = *model] { return downloads->start(*row); };
    auto started = co_await util::blocking(std::move(work));
    if (!started) co_return server::api_error_response(ApiError::internal(started.error()));
    co_return server::json_result_response(
        util::json{{"model_name", name}, {"status", std::string(svc::status_word(*started))}});
}

// Uses the same `status_json` as the list, so a model's entry there and its progress here have one
// shape. An unknown name is a bad request, as it is for a download.
asio::awaitable<http::Response> get_model_download_progress(http::Request& request, state::AppState& state) {
    auto name = server::path_text(request, "model_name");
    if (!name) co_return std::move(name.error());
    auto model = known_model(*name);
    if (!model) co_return server::api_error_response(std::move(model.error()));
    auto work = [downloads = state->model_downloads, row = *model] { return downloads->status_json(*row); };
    auto status = co_await util::blocking(std::move(work));
    if (!status) co_return server::api_error_response(ApiError::internal(status.error()));
    co_return server::json_result_response(ApiResult<nlohmann::ordered_json>(std::move(*status)));
}

}  // namespace

void register_models_routes(server::Router& router) {
    router.get("/api/settings/models", list_models);
    router.post("/api/settings/models/download", start_model_download);
    // The placeholder must keep the name that `get_model_download_progress` passes to `path_text`.
    router.get("/api/settings/models/{model_name}/progress", get_model_download_progress);
}

}  // namespace mirrowdale::routes::models
