/*
 * Builds the settings page's picture of the interpolation add-on from two sources: the presence
 * the seam reports and, if the add-on runs, its `/health` answer. Presence is read once and used
 * both to decide on the request and to fill the result, so the two cannot disagree. A failed check
 * is not an error for the caller: health stays an empty object, from which the remaining fields
 * read false.
 */
#include "routes/settings/svp_status.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "routes/prelude.hpp"
#include "services/addons/loopback_client.hpp"
#include "state/addon_seam.hpp"
#include "util/log.hpp"

namespace mirrowdale::routes::settings {

namespace {

// Each name is both the key read from the health answer and the key written to the status.
constexpr std::array<std::string_view, 9> kComponents{
    "vapoursynth_available",   "svp_plugins_available", "vspipe_available",
    "source_filter_available", "nvenc_available",       "nvof_ready",
    "bestsource_available",    "ffms2_available",       "lsmas_available"};

// The health check runs vspipe and ffmpeg with 5 s limits each.
constexpr std::chrono::seconds kHealthLimit{15};

// A missing member or one of another type, such as 1 or "true", counts as false.
bool flag(const json& health, std::string_view key) {
    auto it = health.find(key);
    return it != health.end() && it->is_boolean() && it->get<bool>();
}

json status_from(const state::AddonPresence& presence, const json& health) {
    // `ready` says the add-on runs; what its health check found is `healthy` and the components.
    json status{{"installed", presence.installed}, {"running", presence.running}, {"ready", presence.running}};
    status["healthy"] = presence.running && flag(health, "ready");
    for (auto key : kComponents) status[std::string(key)] = presence.running && flag(health, key);
    json missing = json::array();
    // Entries that are not strings are dropped, so readers of `missing` always get an array of
    // strings, possibly empty.
    if (auto it = health.find("missing"); presence.running && it != health.end() && it->is_array())
        for (const auto& name : *it)
            if (name.is_string()) missing.push_back(name);
    status["missing"] = std::move(missing);
    return status;
}

}  // namespace

boost::asio::awaitable<json> svp_component_status(const state::AppState& state) {
    const auto& addons = *state->addon_seam;
    const auto presence = addons.addon_presence("svp");
    json health = json::object();
    if (auto base = presence.running ? addons.addon_base_url("svp") : std::nullopt) {
        services::addons::LoopbackRequest request;
        request.base_url = std::move(*base);
        request.target = "/health";
        request.headers = addons.addon_headers("svp");
        request.limit = kHealthLimit;
        auto answer = co_await services::addons::loopback_request(std::move(request));
        if (answer && answer->success()) {
            auto parsed = util::parse_json(answer->body);
            // A successful answer whose body is not a JSON object leaves health empty too, but
            // without a log line.
            if (parsed && parsed->is_object()) health = std::move(*parsed);
        } else {
            util::log::warn("mirrowdale_lib::routes::settings", "[SVP] Health check failed: {}",
                            answer ? answer->status_line : answer.error());
        }
    }
    co_return status_from(presence, health);
}

}  // namespace mirrowdale::routes::settings
