// GET/POST /api/settings/video-playback: the desktop player's preferences.
//
// Older files name the player with the boolean `native_video_enabled`; before either route reads
// or writes the section, that key is turned into `desktop_player_mode` in the file, once.  The
// migration and the update of one request run under the settings lock together, so no other
// writer slips in between them.

#include "routes/settings/mod.hpp"

#include <algorithm>
#include <array>

#include "db/settings_store.hpp"
#include "routes/settings/route_support.hpp"
#include "routes/settings/section_rules.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "state/app_state.hpp"
#include "util/joined_result.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::settings {

namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::settings";
constexpr std::array<std::string_view, 3> kPlayerModes{"react", "native", "native_svp"};

// Anything but a stored boolean true counts as off, including a missing or malformed `svp`
// section.
bool stored_svp_enabled(const json& tree) {
    auto svp = tree.find("svp");
    if (svp == tree.end() || !svp->is_object()) return false;
    auto enabled = svp->find("enabled");
    return enabled != svp->end() && enabled->is_boolean() && enabled->get<bool>();
}

// Turns a legacy `native_video_enabled` (or a mode that is no mode) into `desktop_player_mode`
// in the stored file; answers the effective mode.  A failed write is logged and left for the
// next request to retry.
std::string migrate_desktop_player_mode(const std::filesystem::path& dir) {
    // The update route already holds this lock when it calls here, so the migration relies on the
    // lock being re-enterable by the same thread.
    auto lock = db::settings::lock_settings_file();
    json tree = db::settings::read_settings_file(dir);
    // A tree that is no object is left as it is on disk, and so is a malformed `video_playback`
    // section below; both answer the default mode without saving.
    if (!tree.is_object()) return "react";
    const bool svp = stored_svp_enabled(tree);
    if (!tree.contains("video_playback")) tree["video_playback"] = json::object();
    json& section = tree["video_playback"];
    if (!section.is_object()) return "react";

    auto current = section.find("desktop_player_mode");
    std::string mode;
    // A valid stored mode wins, and the legacy flag is then removed without being consulted.
    if (current != section.end() && current->is_string() && is_one_of(current->get_ref<const std::string&>(), kPlayerModes)) {
        mode = current->get<std::string>();
    } else {
        auto legacy = section.find("native_video_enabled");
        bool native = legacy != section.end() && legacy->is_boolean() && legacy->get<bool>();
        // A legacy true becomes "native_svp" if interpolation is enabled in the stored tree and
        // "native" if not; false, absent or not a boolean becomes "react".
        mode = native ? (svp ? "native_svp" : "native") : "react";
    }
    // Worked out before the two edits below, which would otherwise make the section look already
    // migrated. A file that holds a valid mode and no legacy key is not written again, so repeated
    // reads cause no writes.
    const bool needed = current == section.end() || !current->is_string() || *current != mode ||
                        section.contains("native_video_enabled");
    section["desktop_player_mode"] = mode;
    section.erase("native_video_enabled");
    if (needed) {
        if (auto saved = db::settings::save_settings_file(dir, tree); !saved)
            util::log::warn(kLogTarget, "Failed to persist desktop player migration: {}", saved.error());
    }
    return mode;
}

}  // namespace

// Checks and normalises an update without touching the file, so it can run before the settings
// lock is taken. Members it does not name pass through unchanged.
ApiResult<json> check_video_playback_update(json body) {
    if (!body.is_object()) return std::unexpected(ApiError::bad_request("video playback update must be an object"));
    if (auto delay = body.find("auto_advance_delay"); delay != body.end()) {
        // Whole numbers are pulled into 1 to 30: 0 becomes 1, 12 stays and 45 becomes 30. A value
        // that exact_integer does not accept stays as sent.
        if (auto n = exact_integer(*delay)) *delay = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*n, 1, 30));
    }
    // Remembered now because the legacy branch below may add the key itself.
    const bool has_mode = body.contains("desktop_player_mode");
    if (has_mode) {
        const json& mode = body["desktop_player_mode"];
        if (!mode.is_string()) return std::unexpected(ApiError::bad_request("desktop_player_mode must be a string"));
        if (!is_one_of(mode.get_ref<const std::string&>(), kPlayerModes))
            return std::unexpected(ApiError::bad_request(
                fmt::format("desktop_player_mode must be one of: {}", joined_names(kPlayerModes))));
    }
    // The old flag is still accepted from clients but never passed on. It must be a boolean even
    // when a mode is sent too, yet the mode wins: `native_video_enabled` true with mode "react"
    // stays "react". Unlike the stored migration, true gives "native" here whatever the
    // interpolation setting is.
    if (auto legacy = body.find("native_video_enabled"); legacy != body.end()) {
        if (!legacy->is_boolean()) return std::unexpected(ApiError::bad_request("native_video_enabled must be a boolean"));
        const bool native = legacy->get<bool>();
        // The value is copied out first because erasing invalidates the iterator.
        body.erase(legacy);
        if (!has_mode) body["desktop_player_mode"] = native ? "native" : "react";
    }
    for (const char* key : {"native_video_force_copy", "native_video_diagnostics"}) {
        auto it = body.find(key);
        if (it != body.end() && !it->is_boolean())
            return std::unexpected(ApiError::bad_request(fmt::format("{} must be a boolean", key)));
    }
    return body;
}

namespace {

asio::awaitable<http::Response> get_video_playback_settings(http::Request&, state::AppState& state) {
    auto work = [dir = state->data_dir]() -> ApiResult<json> {
        // Runs before the section is read, so once the migration is saved the answer carries the
        // new key. The returned mode is not needed here.
        migrate_desktop_player_mode(dir);
        return db::settings::get_settings_section(dir, "video_playback");
    };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> update_video_playback_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    auto update = check_video_playback_update(std::move(*body));
    if (!update) co_return server::api_error_response(std::move(update.error()));
    auto work = [dir = state->data_dir, update = std::move(*update)]() -> SectionWrite {
        // Held across both the migration and the write, so the update is applied to the section as
        // just migrated and no other holder of the lock can change the file in between.
        auto lock = db::settings::lock_settings_file();
        migrate_desktop_player_mode(dir);
        return write_bounded_section_now(dir, "video_playback", update);
    };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    // The inner error is already a complete response, so it is returned as it is, while a job that
    // did not complete becomes an internal error above.
    if (!*joined) co_return std::move(joined->error());
    co_return server::json_result_response(std::move(**joined));
}

}  // namespace

void register_video_playback_routes(server::Router& router) {
    router.get("/api/settings/video-playback", get_video_playback_settings);
    router.post("/api/settings/video-playback", update_video_playback_settings);
}

}  // namespace mirrowdale::routes::settings
