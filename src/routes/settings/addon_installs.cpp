// Add-on installs and the age-detection preference:
//   POST /api/settings/cast/install, /age-detection/install   install the add-on (not start it)
//   POST /api/settings/age-detection/toggle {enabled}          store the preference only
//   GET  /api/settings/age-detection/status                    the preference and the add-on's state

#include "routes/host_paths.hpp"
#include "routes/settings/mod.hpp"

#include "routes/settings/route_support.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "state/addon_seam.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::settings {

namespace {

const util::Record kToggle{"AgeDetectionToggle", {{"enabled", util::FieldKind::Boolean}}};

// Holds views, not strings. Both callers fill it from string literals, which outlive the
// suspension in `install`; text built at run time would have to be kept alive by the caller.
struct InstallTarget {
    std::string_view id;
    // Used as a format string with one argument, so it needs exactly one `{}`.
    std::string_view failure;  // "Failed to install ... addon: {}"
    std::string_view message;
};

// Shared by both install routes, which must check `addon_install_refusal` first, because nothing
// here asks whether the client may install.
asio::awaitable<http::Response> install(const state::AppState& state, InstallTarget target) {
    // The job holds its own copies of the seam handle and the id, so it does not reach back into
    // this coroutine's `state` or `target` from the blocking pool.
    auto work = [addons = state->addon_seam, id = std::string(target.id)]() { return addons->install_addon(id); };
    auto joined = co_await util::blocking(std::move(work));
    // Two failures are nested here: the outer one means the blocking job gave no result, the inner
    // one that `install_addon` ran and reported an error. Both are answered as internal errors.
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    // `fmt::runtime` is needed because the format text is not known at compile time. With the cast
    // target, an error "disk full" becomes "Failed to install cast addon: disk full".
    if (!*joined)
        co_return server::api_error_response(
            ApiError::internal(fmt::format(fmt::runtime(target.failure), joined->error())));
    co_return server::json_result_response(
        json{{"status", "installed"}, {"addon_id", target.id}, {"message", target.message}});
}

asio::awaitable<http::Response> install_cast_addon(http::Request& request, state::AppState& state) {
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    const InstallTarget target{"cast", "Failed to install cast addon: {}", "Cast addon installed successfully"};
    co_return co_await install(state, target);
}

asio::awaitable<http::Response> install_age_detection_addon(http::Request& request, state::AppState& state) {
    if (auto refused = addon_install_refusal(request, state)) co_return server::api_error_response(std::move(*refused));
    const InstallTarget target{"age-detector", "Failed to install age-detection addon: {}",
                               "Age detection addon installed successfully"};
    co_return co_await install(state, target);
}

// Anything but a stored boolean true counts as off: a section that is no object, a missing key, or
// a value such as the string "true".
bool enabled_flag(const json& section) {
    auto it = section.is_object() ? section.find("enabled") : section.end();
    return it != section.end() && it->is_boolean() && it->get<bool>();
}

asio::awaitable<http::Response> toggle_age_detection(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kToggle);
    if (!body) co_return std::move(body.error());
    // Only this key is handed to `write_section`, not the whole request body.
    json update{{"enabled", (*body)["enabled"]}};
    auto written = co_await write_section(state, "age_detection", std::move(update));
    if (!written) co_return server::api_error_response(std::move(written.error()));
    // The flag is read from the section the write returned, not echoed from the request.
    co_return server::json_result_response(json{{"enabled", enabled_flag(*written)}, {"success", true}});
}

asio::awaitable<http::Response> get_age_detection_status(http::Request&, state::AppState& state) {
    // `installed` and `running` come from the add-on seam, `enabled` from the stored section, so
    // the preference can be on while the add-on is not installed.
    const auto detector = state->addon_seam->addon_presence("age-detector");
    auto section = co_await read_section(state, "age_detection");
    if (!section) co_return server::api_error_response(std::move(section.error()));
    // `installing` and `dependencies` are constants in this answer; no install in progress is
    // looked up for them.
    co_return server::json_result_response(json{{"enabled", enabled_flag(*section)},
                                                {"installed", detector.installed},
                                                {"running", detector.running},
                                                {"installing", false},
                                                {"dependencies", json::object()}});
}

}  // namespace

void register_addon_install_routes(server::Router& router) {
    router.get("/api/settings/age-detection/status", get_age_detection_status);
    router.post("/api/settings/age-detection/toggle", toggle_age_detection);
    router.post("/api/settings/age-detection/install", install_age_detection_addon);
    router.post("/api/settings/cast/install", install_cast_addon);
}

}  // namespace mirrowdale::routes::settings
