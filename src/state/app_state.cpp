/*
 * Builds the state that the server's parts share. new_app_state prepares the data folder,
 * constructs AppStateInner with the parts that need no arguments, then adds those that depend on
 * the folder, the ports or the environment, and finally registers the shutdown steps. An error on
 * the way returns early and releases the partly built state. family_mode_locked_at_start supplies
 * one start value from the settings file, while allow_asset_path works on a finished state.
 */
#include "state/app_state.hpp"

#include "db/settings_store.hpp"

#include "direct_file/tokens.hpp"
#include "server/auth/rate_limit.hpp"
#include "server/pin_attempts.hpp"
#include "services/addons/manager.hpp"
#include "services/cast/cast_state.hpp"
#include "services/migration/migration_state.hpp"
#include "services/models/downloads.hpp"
#include "services/pairing/session_store.hpp"
#include "services/remote/remote_proxy.hpp"
#include "services/sharing/share_sessions.hpp"
#include "services/sharing/share_streams.hpp"
#include "services/task_queue/handle.hpp"
#include "services/transcode/manager.hpp"
#include "services/upnp/port_mappings.hpp"
#include "services/web_download/download_map.hpp"
#include "state/addon_seam.hpp"
#include "state/svp_graph_source.hpp"
#include "state/svp_transition_gate.hpp"
#include "state/transcode_seam.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/auth/credentials.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

// Creates the parts that need no settings, so these pointers are set as soon as the object exists.
// The libraries, share streams, add-on manager and model downloads depend on the data folder and
// are assigned later by new_app_state; code that constructs this type directly must not expect
// them from here.
AppStateInner::AppStateInner()
    : migration(std::make_shared<services::migration::MigrationState>()),
      task_queue(std::make_shared<services::task_queue::TaskQueueHandle>()),
      rate_limiter(std::make_shared<server::RateLimiter>()),
      direct_files(std::make_shared<direct_file::DirectFileTokens>()),
      pairing_sessions(std::make_shared<services::pairing::DesktopPairingSessions>()),
      handshake_nonces(std::make_shared<services::pairing::HandshakeNonces>()),
      addon_seam(std::make_shared<AddonSeam>()),
      transcodes(std::make_shared<services::transcode::TranscodeManager>()),
      transcode_seam(std::make_shared<TranscodeSeam>()),
      cast(std::make_shared<services::cast::CastRuntime>()),
      share_sessions(std::make_shared<services::sharing::ShareSessions>()),
      share_creation_windows(std::make_shared<services::sharing::ShareCreationWindows>()),
      remote_proxy(std::make_shared<services::remote::RemoteProxySetting>()),
      web_downloads(std::make_shared<services::web_download::WebDownloadMap>()),
      port_mappings(std::make_shared<services::upnp::PortMappings>()),
      pin_attempts(std::make_shared<server::PinAttempts>()),
      svp_transition_gate(std::make_shared<SvpTransitionGate>()),
      svp_graph_seam(std::make_shared<SvpGraphSeam>()) {}

AppStateInner::~AppStateInner() = default;

void allow_asset_path(const AppState& state, const std::string& path) {
    auto grant = state->asset_scope.get();
    // Without a grant function the call does nothing. A refusal is only logged, so the caller
    // cannot learn from this function whether the path was allowed.
    if (!grant) return;
    constexpr std::string_view kLogTarget = "mirrowdale_lib::server::state";
    if (auto granted = grant(path); !granted) {
        util::log::warn(kLogTarget, "[AssetScope] Failed to allow '{}': {}", util::escape_log_text(path),
                        util::escape_log_text(granted.error()));
    } else {
        util::log::debug(kLogTarget, "[AssetScope] Allowed asset access to '{}'", util::escape_log_text(path));
    }
}

// True only when family mode is enabled and automatic locking has not been switched off. A missing
// or unreadable file, malformed JSON or a missing section all give false, so a first start with no
// settings is unlocked.
bool family_mode_locked_at_start(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "settings.json", std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing without exceptions: bad text gives a discarded value, which the object check below
    // turns into false.
    auto settings = nlohmann::json::parse(text, nullptr, false);
    if (!settings.is_object()) return false;
    auto section = settings.find("family_mode");
    if (section == settings.end() || !section->is_object()) return false;
    // A member that is absent or not a boolean counts as its fallback, so "enabled": "yes" reads
    // as false.
    auto flag = [&](const char* key, bool fallback) {
        auto member = section->find(key);
        return member != section->end() && member->is_boolean() ? member->get<bool>() : fallback;
    };
    // The fallbacks differ on purpose of the result: {"enabled": true} alone locks, because
    // auto_lock_on_start falls back to true, while {"auto_lock_on_start": true} alone does not.
    return flag("enabled", false) && flag("auto_lock_on_start", true);
}

std::expected<AppState, std::string> new_app_state(const std::filesystem::path& data_dir, std::uint16_t port,
                                                   std::map<std::string, std::uint16_t, std::less<>> addon_ports) {
    std::error_code ec;
    // An existing folder is not an error. This must come first, since the steps below work inside
    // it.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    db::settings::remove_stale_settings_temporaries(data_dir);
    auto inner = std::make_shared<AppStateInner>();
    inner->data_dir = data_dir;
    inner->port = port;
    // The steps that can return an error all come before the shutdown steps are registered, so an
    // early return leaves none behind.
    TRY(primary, db::open_library(data_dir, "Local Library"));
    // The pool is copied out before `primary` is moved into the registry on the next line; in the
    // other order this would read a moved-from library.
    inner->library_pool = primary.pool;
    inner->libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(primary)));
    TRY(secret, server::resolve_signing_secret(data_dir));
    inner->signing_secret = std::move(secret);
    // Read once from disk here, so the state starts with the lock as the settings stood at launch.
    inner->family_mode_locked = family_mode_locked_at_start(data_dir);
    inner->share_streams = std::make_shared<services::sharing::ShareStreams>(
        services::sharing::ShareStreamOptions{.root = data_dir / services::sharing::kShareStreamCacheFolder});
    // `addon_ports` is moved into the options and must not be used after this.
    inner->addons = std::make_shared<services::addons::AddonManager>(
        inner->data_dir, services::addons::ManagerOptions{.port_overrides = std::move(addon_ports)});
    inner->model_downloads = std::make_shared<services::models::ModelDownloads>(
        inner->data_dir, services::models::model_source_from_environment());
    // The steps capture single parts and not `inner`: `inner` owns shutdown_once, so a step
    // holding it would form a cycle and the state would never be freed. This one holds the manager
    // weakly and does nothing if it is already gone.
    inner->shutdown_once.add_step("add-ons", [addons = std::weak_ptr(inner->addons)] {
        if (auto manager = addons.lock()) manager->stop_all_addons();
    });
    // This step and the two after it hold shared pointers, so the parts they stop stay alive for
    // as long as the steps do.
    inner->shutdown_once.add_step("model downloads", [downloads = inner->model_downloads] { downloads->stop_all(); });
    inner->shutdown_once.add_step("transcode streams", [transcodes = inner->transcodes] { transcodes->shutdown(); });
    inner->shutdown_once.add_step("port mappings", [mappings = inner->port_mappings] { mappings->remove_all(); });
    return AppState(std::move(inner));
}

}  // namespace mirrowdale::state
