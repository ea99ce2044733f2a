// GET  /api/addons                          every catalogue add-on's view
// GET  /api/addons/{addon_id}               one add-on's view and status
// POST /api/addons/{addon_id}/install       install (or refresh) it; optional {accepted_license}
// POST /api/addons/{addon_id}/install/cancel
// POST /api/addons/{addon_id}/update        redeploy it in place; optional {accepted_license}
// POST /api/addons/{addon_id}/uninstall
// POST /api/addons/{addon_id}/start | stop | probe
// Not localhost-only: the access layer's token, zone and write rules apply.

#include "routes/addons/mod.hpp"

#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/addons/deployment.hpp"
#include "services/addons/manager.hpp"
#include "services/events/events.hpp"
#include "services/lada/install.hpp"
#include "state/addon_seam.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::addons {

namespace {

namespace svc = services::addons;
using state::AppState;
using K = svc::AddonStatus::Kind;

namespace lada = services::lada;
// Handed to both the probe and the installer as their limit: five minutes.
constexpr auto kLadaProbeLimit = std::chrono::seconds(300);

const util::Record kInstallRequest{
    "InstallRequest", {{"accepted_license", util::FieldKind::Boolean, util::Presence::Optional}}};

// Joins three sources into one view: the fixed catalogue definition, the manager's current state,
// and the deployment record read from the add-on's directory. Port and warning are null when
// absent, while readiness, progress, deployment and source_url are left out, so a client has to
// handle both forms.
json addon_info(const svc::AddonManager& manager, const svc::AddonDefinition& definition) {
    json info;
    info["id"] = definition.id;
    info["name"] = definition.name;
    info["description"] = definition.description;
    info["runtime"] = svc::runtime_word(definition.runtime);
    info["installation"] = svc::installation_word(definition.installation);
    info["port"] = definition.port ? json(*definition.port) : json(nullptr);
    info["requires_start"] = definition.requires_start();
    // An add-on the manager has no status for is shown with a default-constructed one, so the key
    // is present in every view.
    info["status"] = svc::status_json(manager.status(definition.id).value_or(svc::AddonStatus{}));
    info["installed"] = manager.is_installed(definition);
    const auto runtime = manager.managed_runtime(definition.id);
    // Left out, not null, when there is none.
    if (runtime && runtime->readiness) {
        // A copy, so that the reason set below changes this answer only and not the manager's
        // record.
        auto readiness = *runtime->readiness;
        // A build that names no release cannot install one: the view says so before anyone tries.
        if (definition.id == "lada" && !lada::lada_host().release && readiness.status == lada::LadaState::NotInstalled)
            readiness.reason = std::string(lada::kNoLadaReleaseMessage);
        info["readiness"] = lada::serialize_lada_readiness_view(readiness);
    }
    if (runtime && runtime->installation_progress)
        info["installation_progress"] = lada::progress_json(runtime->installation_progress);
    // What the last dependency deployment settled on, readable while the add-on is stopped (its
    // own health report says it only while it runs): a fall-back to the CPU runtime has a warning.
    if (auto deployment = svc::read_dependency_deployment(manager.addon_dir(definition.id))) {
        info["deployment"] = json{{"desired_revision", deployment->desired_revision},
                                  {"installed_revision", deployment->installed_revision},
                                  {"runtime", deployment->runtime},
                                  {"warning", deployment->warning ? json(*deployment->warning) : json(nullptr)}};
    }
    if (definition.id == "lada") {
        info["license"] = lada::kLadaLicense;
        // The licence is named even when the build has no release, but the source link exists only
        // with one.
        if (const auto release = lada::lada_host().release) info["source_url"] = release->source_url;
    }
    return info;
}

// A missing path parameter becomes an empty id, which then goes through the same lookup as any
// other.
std::string id_of(const http::Request& request) { return std::string(request.param("addon_id").value_or("")); }

// The optional body of install and update: none without a Content-Type.
std::expected<bool, http::Response> accepted_license(const http::Request& request) {
    // Without a Content-Type the body is not read at all, and the licence counts as not accepted.
    if (!request.headers.contains("content-type")) return false;
    TRY(body, server::read_json_body(request, kInstallRequest));
    // Only an explicit true accepts. An absent or non-boolean field gives false, which leads to a
    // refusal for "lada" and makes no difference to the other add-ons.
    return body.contains("accepted_license") && (body)["accepted_license"].is_boolean() &&
           (body)["accepted_license"].get<bool>();
}

http::Response addon_not_found(std::string_view id) {
    return server::api_error_response(ApiError::not_found(fmt::format("Addon '{}' not found", id)));
}

http::Response internal(std::string message) { return server::api_error_response(ApiError::internal(std::move(message))); }

std::string display(const ApiError& error) { return fmt::format("{}", error); }

asio::awaitable<http::Response> list_addons(http::Request&, AppState& state) {
    json list = json::array();
    // The list keeps the catalogue's order.
    for (const auto& definition : svc::addon_catalogue()) list.push_back(addon_info(*state->addons, definition));
    co_return server::json_result_response(json{{"addons", std::move(list)}});
}

asio::awaitable<http::Response> get_addon(http::Request& request, AppState& state) {
    const std::string id = id_of(request);
    const auto* definition = svc::find_addon(id);
    if (!definition) co_return server::api_error_response(ApiError::not_found(fmt::format("Addon '{}' not found", id)));
    json info = addon_info(*state->addons, *definition);
    // Read separately from the status inside "addon", so the two can differ when the add-on
    // changes state between the calls.
    json status = svc::status_json(state->addons->status(id).value_or(svc::AddonStatus{}));
    co_return server::json_result_response(json{{"addon", std::move(info)}, {"status", std::move(status)}});
}

asio::awaitable<http::Response> start_addon_endpoint(http::Request& request, AppState& state) {
    const std::string id = id_of(request);
    // Looked up first, so that an unknown id answers as not found and not as an internal failure
    // of the start.
    if (!svc::find_addon(id)) co_return addon_not_found(id);
    auto started = co_await state->addons->start_addon(id);
    if (!started) co_return internal(fmt::format("Failed to start addon '{}': {}", id, started.error()));
    co_return server::json_result_response(json{{"status", "started"}, {"addon_id", id}});
}

asio::awaitable<http::Response> stop_addon_endpoint(http::Request& request, AppState& state) {
    const std::string id = id_of(request);
    if (!svc::find_addon(id)) co_return addon_not_found(id);
    // An ordinary stop passes false, as the settings operation below does; the stops that precede
    // a repair or a removal pass true.
    auto stopped = co_await state->addons->stop_addon(id, false);
    if (!stopped) co_return internal(fmt::format("Failed to stop addon '{}': {}", id, stopped.error()));
    co_return server::json_result_response(json{{"status", "stopped"}, {"addon_id", id}});
}

asio::awaitable<http::Response> probe_addon(http::Request& request, AppState& state) {
    const std::string id = id_of(request);
    if (id != "lada")
        co_return server::api_error_response(
            ApiError::bad_request(fmt::format("Addon '{}' does not expose a managed runtime probe", id)));
    // The closure holds its own shared pointer, so the manager lives as long as the probe does.
    // The probe goes through util::blocking because it may wait for minutes, which would otherwise
    // hold up the other coroutines on this thread.
    auto work = [manager = state->addons] { return lada::verify_lada_for_session(*manager, kLadaProbeLimit); };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return internal(joined.error());
    co_return server::json_result_response(json{{"readiness", lada::serialize_lada_readiness_view(*joined)}});
}

// Install and update of the restoration add-on: its own verified installer, run to its end even
// when the client goes away.
asio::awaitable<http::Response> install_lada_bundle(AppState& state, bool accepted, std::string_view verb,
                                                    std::string_view word) {
    // Both refusals come before any work. The missing release is tested first, since accepting the
    // licence would not help without one.
    if (!lada::lada_host().release)
        co_return server::api_error_response(ApiError::service_unavailable(std::string(lada::kNoLadaReleaseMessage)));
    if (!accepted)
        co_return server::api_error_response(
            ApiError::bad_request(fmt::format("You must accept {} before installing LADA", lada::kLadaLicense)));
    // Captures nothing of the request, only the shared manager, so the installer does not depend
    // on the client's connection.
    auto work = [manager = state->addons] { return lada::install_lada(*manager, kLadaProbeLimit, true); };
    auto joined = co_await util::blocking(std::move(work));
    // Two layers of failure: the outer one means that the blocking job itself did not complete,
    // the inner one is the installer's own error. The verb only words that error, while the other
    // word is the status on success, for example "repair" and "updated".
    if (!joined) co_return internal(joined.error());
    if (!*joined) co_return internal(fmt::format("Failed to {} addon 'lada': {}", verb, joined->error()));
    co_return server::json_result_response(
        json{{"addon_id", "lada"}, {"readiness", lada::serialize_lada_readiness_view(**joined)}, {"status", word}});
}

// Install and update share the steps around their blocking job: mark the add-on repairing, stop
// it when it runs, run the job, record a failure, start it again when it ran before.
asio::awaitable<http::Response> run_repairing(AppState& state, std::string id, bool mark_repairing,
                                              std::function<util::ApiResult<void>()> job, json success) {
    // With mark_repairing false only the job runs: there is no mark, no stop, no restart and no
    // recorded error. The add-on then has no running state to restore.
    auto& manager = *state->addons;
    bool was_running = false;
    if (mark_repairing) {
        // Marks the repair and tells in the same call whether the add-on was running. That answer
        // decides both the stop here and the restart at the end.
        auto begun = manager.begin_addon_repair(id);
        if (!begun) co_return internal(begun.error());
        was_running = *begun;
        if (was_running) {
            // The stop has to finish before the job starts, because the job replaces files that
            // the running add-on may be using.
            auto stopped = co_await manager.stop_addon(id, true);
            if (!stopped) {
                // When the stop fails the job is not run, and the failure is recorded on the
                // add-on.
                manager.set_addon_error(id, stopped.error());
                co_return internal(stopped.error());
            }
        }
    }
    auto joined = co_await util::blocking(std::move(job));
    if (!joined) co_return internal(joined.error());
    if (!*joined) {
        const ApiError error = joined->error();
        // Recorded before the restart is tried, so the job's error is noted whether or not the
        // add-on comes back.
        if (mark_repairing) manager.set_addon_error(id, display(error));
        if (was_running) {
            // An add-on that ran before is started again even after a failed job, so that a failed
            // update does not also end its service. If this start fails too, the answer is an
            // internal error that names both failures; otherwise the job's error keeps its own
            // HTTP status.
            auto restarted = co_await manager.start_addon(id);
            if (!restarted)
                co_return internal(
                    fmt::format("{}; restoring the running add-on also failed: {}", display(error), restarted.error()));
        }
        co_return server::api_error_response(error);
    }
    if (was_running) {
        auto restarted = co_await manager.start_addon(id);
        // The job has succeeded here, but a failed restart still makes the request fail, since the
        // add-on is not back in the state it had before.
        if (!restarted) co_return internal(restarted.error());
    }
    co_return server::json_result_response(std::move(success));
}

asio::awaitable<http::Response> install_addon_endpoint(http::Request& request, AppState& state) {
    // The access check comes before the body is read, so a refused request gets the same answer
    // whatever it sent.
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    auto accepted = accepted_license(request);
    if (!accepted) co_return std::move(accepted.error());
    const std::string id = id_of(request);
    // "lada" leaves here, before the catalogue lookup and the shared repair steps, because its own
    // installer takes over the whole sequence.
    if (id == "lada") co_return co_await install_lada_bundle(state, *accepted, "install", "installed");
    const auto* definition = svc::find_addon(id);
    if (!definition) co_return server::api_error_response(ApiError::not_found(fmt::format("Addon '{}' not found", id)));
    auto manager = state->addons;
    // Manager and id are captured by value, since the job runs apart from this coroutine and must
    // not refer to its locals.
    auto job = [manager, id]() -> util::ApiResult<void> {
        auto installed = manager->install_addon(id);
        if (!installed)
            return std::unexpected(ApiError::internal(fmt::format("Failed to install addon '{}': {}", id, installed.error())));
        return {};
    };
    json success;
    success["addon_id"] = id;
    success["status"] = "installed";
    // Only an add-on that has to be started can be running during an install, so the others skip
    // the repair steps.
    co_return co_await run_repairing(state, id, definition->requires_start(), std::move(job), std::move(success));
}

asio::awaitable<http::Response> cancel_addon_install(http::Request& request, AppState& state) {
    const std::string id = id_of(request);
    if (id != "lada")
        co_return server::api_error_response(
            ApiError::bad_request(fmt::format("Addon '{}' does not expose a cancellable managed installer", id)));
    // False means that there was no installation to cancel, which is answered as a bad request.
    if (!lada::request_lada_install_cancel(*state->addons))
        co_return server::api_error_response(ApiError::bad_request("No LADA installation is in progress"));
    // "cancelling" confirms the request only. The install request that is under way gives its own
    // answer when it ends.
    co_return server::json_result_response(json{{"addon_id", "lada"}, {"status", "cancelling"}});
}

asio::awaitable<http::Response> update_addon(http::Request& request, AppState& state) {
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    auto accepted = accepted_license(request);
    if (!accepted) co_return std::move(accepted.error());
    const std::string id = id_of(request);
    if (id == "lada") co_return co_await install_lada_bundle(state, *accepted, "repair", "updated");
    if (!svc::find_addon(id)) co_return addon_not_found(id);
    auto manager = state->addons;
    auto job = [manager, id]() -> util::ApiResult<void> {
        // Redeploys the sources in place, where install_addon above does a full install.
        auto repaired = manager->repair_addon_sources(id);
        if (!repaired)
            return std::unexpected(ApiError::internal(fmt::format("Failed to repair addon '{}': {}", id, repaired.error())));
        return {};
    };
    json success;
    success["addon_id"] = id;
    success["status"] = "updated";
    // Unlike install, an update passes true for every add-on, so even one that needs no start is
    // marked and gets its failure recorded.
    co_return co_await run_repairing(state, id, true, std::move(job), std::move(success));
}

asio::awaitable<http::Response> uninstall_addon_endpoint(http::Request& request, AppState& state) {
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    const std::string id = id_of(request);
    const auto* definition = svc::find_addon(id);
    if (!definition) co_return server::api_error_response(ApiError::not_found(fmt::format("Addon '{}' not found", id)));
    auto& manager = *state->addons;
    // The answer whether the add-on was running is not used: a removal stops every add-on that
    // needs starting and never starts it again.
    auto begun = manager.begin_addon_repair(id);
    if (!begun) co_return internal(begun.error());
    if (definition->requires_start()) {
        auto stopped = co_await manager.stop_addon(id, true);
        if (!stopped) {
            // A failed stop ends the removal before any file is touched, with the error recorded
            // on the add-on.
            manager.set_addon_error(id, stopped.error());
            co_return internal(stopped.error());
        }
    }
    auto shared = state->addons;
    // Returns the manager's own API error, so its HTTP status reaches the client unchanged.
    auto job = [shared, id] { return shared->uninstall_addon(id); };
    auto joined = co_await util::blocking(std::move(job));
    if (!joined) co_return internal(joined.error());
    if (!*joined) {
        manager.set_addon_error(id, display(joined->error()));
        co_return server::api_error_response(joined->error());
    }
    co_return server::json_result_response(json{{"status", "uninstalled"}, {"addon_id", id}});
}

// What every open client shows of the add-ons (the viewer's subtitle, cast and SVP buttons, the
// add-on panel) follows installs, removals, updates, starts and stops through the library's event
// stream: one "addon_updated" once the change has ended, whatever its outcome.
template <asio::awaitable<http::Response> (*Handler)(http::Request&, AppState&)>
asio::awaitable<http::Response> announced(http::Request& request, AppState& state) {
    // The handler is a template argument, so each instance is a plain function with the signature
    // the router takes. Awaiting it first means that a client which reloads on the event sees the
    // state after the change.
    http::Response response = co_await Handler(request, state);
    // Failures are announced too: an unknown id answers 404 and gives succeeded false, a 200 gives
    // true. If the handler throws, no event is sent.
    services::broadcast_event(state->events->library_events, "addon_updated",
                              json{{"addon_id", id_of(request)}, {"succeeded", response.status < 400}});
    co_return response;
}

}  // namespace

void install_settings_addon_ops(const state::AppState& state) {
    // The stored functions hold the manager weakly, so the seam does not keep it alive. Each call
    // locks it anew and falls back to an error or an empty value once it is gone.
    std::weak_ptr<svc::AddonManager> weak = state->addons;
    state::AddonOps ops;
    ops.presence = [weak](std::string_view id) {
        auto manager = weak.lock();
        const auto* definition = svc::find_addon(id);
        // A missing manager and an unknown id both read as an add-on that is neither installed nor
        // running.
        if (!manager || !definition) return state::AddonPresence{};
        auto status = manager->status(id);
        // An add-on without a status counts as not running, even when it is installed.
        return state::AddonPresence{manager->is_installed(*definition), status && status->is(K::Running)};
    };
    ops.install = [weak](std::string_view id) -> std::expected<void, std::string> {
        auto manager = weak.lock();
        if (!manager) return std::unexpected(std::string(state::kNoAddonManager));
        // Runs directly on the caller's thread and without the stop and restart steps of the
        // route, so a coroutine should hand it to a blocking worker, as the install route does.
        return manager->install_addon(id);
    };
    // The id is taken by value because the coroutine may resume after the caller's string is gone.
    // The locked manager stays in the coroutine frame and so lives until the start has ended.
    ops.start = [weak](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
        auto manager = weak.lock();
        if (!manager) co_return std::unexpected(std::string(state::kNoAddonManager));
        co_return co_await manager->start_addon(std::move(id));
    };
    ops.stop = [weak](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
        auto manager = weak.lock();
        if (!manager) co_return std::unexpected(std::string(state::kNoAddonManager));
        co_return co_await manager->stop_addon(std::move(id), false);
    };
    ops.base_url = [weak](std::string_view id) -> std::optional<std::string> {
        auto manager = weak.lock();
        // nullopt stands both for a missing manager and for an add-on without a base URL.
        return manager ? manager->addon_base_url(id) : std::nullopt;
    };
    ops.headers = [weak](std::string_view id) {
        auto manager = weak.lock();
        return manager ? manager->addon_headers(id) : state::AddonHeaders{};
    };
    state->addon_seam->install_addon_ops(std::move(ops));
}

void register_addons_routes(server::Router& router) {
    router.get("/api/addons", list_addons);
    router.get("/api/addons/{addon_id}", get_addon);
    router.post("/api/addons/{addon_id}/install", announced<install_addon_endpoint>);
    // Not announced, since the install being cancelled sends its own event when it ends.
    router.post("/api/addons/{addon_id}/install/cancel", cancel_addon_install);
    router.post("/api/addons/{addon_id}/update", announced<update_addon>);
    router.post("/api/addons/{addon_id}/uninstall", announced<uninstall_addon_endpoint>);
    router.post("/api/addons/{addon_id}/start", announced<start_addon_endpoint>);
    router.post("/api/addons/{addon_id}/stop", announced<stop_addon_endpoint>);
    // Not announced either: a probe reports readiness and is not one of the changes that clients
    // follow.
    router.post("/api/addons/{addon_id}/probe", probe_addon);
    register_addon_proxy_route(router);
}

}  // namespace mirrowdale::routes::addons
