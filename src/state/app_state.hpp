#pragma once
// `AppState`, the one shared state of the running program: a cheap handle (one shared pointer)
// around `AppStateInner`.  Copies share the record, which is never replaced; what changes inside
// it changes through the atomics and locks its fields carry.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/registry.hpp"
#include "services/events/events.hpp"
#include "services/watch/directory_watcher.hpp"
#include "state/asset_scope.hpp"
#include "state/shutdown_work.hpp"

// What the state holds behind shared pointers is only named here: a file that uses one of them
// includes its header itself, so this header, which nearly every file includes, stays light.
namespace mirrowdale::direct_file {
class DirectFileTokens;
}
namespace mirrowdale::server {
class PinAttempts;
class RateLimiter;
}  // namespace mirrowdale::server
namespace mirrowdale::services::addons {
class AddonManager;
}
namespace mirrowdale::services::cast {
class CastRuntime;
}
namespace mirrowdale::services::migration {
class MigrationState;
}
namespace mirrowdale::services::models {
class ModelDownloads;
}
namespace mirrowdale::services::pairing {
class DesktopPairingSessions;
class HandshakeNonces;
}  // namespace mirrowdale::services::pairing
namespace mirrowdale::services::remote {
class RemoteProxySetting;
}
namespace mirrowdale::services::sharing {
class ShareSessions;
class ShareCreationWindows;
class ShareStreams;
}  // namespace mirrowdale::services::sharing
namespace mirrowdale::services::task_queue {
struct TaskQueueHandle;
}
namespace mirrowdale::services::transcode {
class TranscodeManager;
}
namespace mirrowdale::services::upnp {
class PortMappings;
}
namespace mirrowdale::services::web_download {
class WebDownloadMap;
}

namespace mirrowdale::state {

class AddonSeam;
class SvpGraphSeam;
class SvpTransitionGate;
class TranscodeSeam;

struct AppStateInner {
    // Builds the in-memory registries below; the data directory, port, libraries, add-ons and
    // model downloads are filled in by `new_app_state`.
    AppStateInner();
    ~AppStateInner();
    AppStateInner(const AppStateInner&) = delete;
    AppStateInner& operator=(const AppStateInner&) = delete;

    // The primary library's folder, the data directory: `settings.json` and `thumbnails` live here.
    std::filesystem::path data_dir;
    // The port the server is to listen on, fixed for the life of the process.
    std::uint16_t port = 0;
    // Set once the listener is bound; never cleared.
    std::atomic<bool> server_listening{false};
    // The port actually bound: the configured one, or the one the system picked for port 0.
    std::atomic<std::uint16_t> bound_port{0};
    // The HMAC key of every bearer token, resolved once at start; never logged or shown.
    std::string signing_secret;
    // The open libraries: the primary one (the data directory) and the mounted ones.
    std::shared_ptr<db::LibraryRegistry> libraries;
    // The pool of the primary library's library.db (user accounts, paired devices).
    std::optional<db::DbPool> library_pool;
    // Where imports and background work tell connected clients what changed.
    std::shared_ptr<services::EventBus> events = services::make_event_bus();
    // The library migration's one record: the current or last run, its progress and errors.
    std::shared_ptr<services::migration::MigrationState> migration;
    // The task queue's control flags, wake-up and running tasks; one per process.
    std::shared_ptr<services::task_queue::TaskQueueHandle> task_queue;
    // The directory watcher, published once by the start-up job; empty before that.
    services::WatcherSlot directory_watcher;
    // The webview's asset scope, set by the shell when it has a webview; empty otherwise.
    AssetScopeSlot asset_scope;
    // Keyed attempt windows of the login and pairing routes.
    std::shared_ptr<server::RateLimiter> rate_limiter;
    // On while family mode is locked; starts as `settings.json` says (family_mode_locked_at_start).
    std::atomic<bool> family_mode_locked{false};
    // The one local file opened outside the libraries, served at /api/direct-files/{token}.
    std::shared_ptr<direct_file::DirectFileTokens> direct_files;
    // Desktop pairing sessions and QR handshake nonces, in memory only.
    std::shared_ptr<services::pairing::DesktopPairingSessions> pairing_sessions;
    std::shared_ptr<services::pairing::HandshakeNonces> handshake_nonces;
    // Every add-on's run-time state and its sidecar; built with the state.
    std::shared_ptr<services::addons::AddonManager> addons;
    // How the routes ask about, install, start and stop add-ons: nothing installed until the
    // start-up job puts the manager behind it (tests put stand-ins there).
    std::shared_ptr<AddonSeam> addon_seam;
    // The stop work of a graceful shutdown, run at most once.
    ShutdownWork shutdown_once;
    // The live HLS streams of the player and of casts; at most one runs at a time.
    std::shared_ptr<services::transcode::TranscodeManager> transcodes;
    // How the transcode routes start, stop and find streams: no service until the start-up job
    // puts the manager behind it (tests put stand-ins there).
    std::shared_ptr<TranscodeSeam> transcode_seam;
    // What is being cast to which device, the media handed to it, and the cast add-on's seams.
    std::shared_ptr<services::cast::CastRuntime> cast;
    // The open share links and the per-address windows that bound how fast they are created.
    std::shared_ptr<services::sharing::ShareSessions> share_sessions;
    std::shared_ptr<services::sharing::ShareCreationWindows> share_creation_windows;
    // The shared videos remuxed for HLS clients, in a cache folder of the data directory; built
    // by `new_app_state`.
    std::shared_ptr<services::sharing::ShareStreams> share_streams;
    // Which remote server the /remote requests go to; set by the shell, empty until then.
    std::shared_ptr<services::remote::RemoteProxySetting> remote_proxy;
    // The model downloads into the data directory; built by `new_app_state`.
    std::shared_ptr<services::models::ModelDownloads> model_downloads;
    // The web videos fetched for playback, by download id.
    std::shared_ptr<services::web_download::WebDownloadMap> web_downloads;
    // The router port mappings this program keeps open and renews.
    std::shared_ptr<services::upnp::PortMappings> port_mappings;
    // The family-mode PIN's failed attempts and lockouts, by client.
    std::shared_ptr<server::PinAttempts> pin_attempts;
    // The order of the interpolation start and stop requests.
    std::shared_ptr<SvpTransitionGate> svp_transition_gate;
    // The filter graph the SVP Manager bridge captured, for the interpolation sessions: none until
    // the start-up wiring installs the bridge's reader.
    std::shared_ptr<SvpGraphSeam> svp_graph_seam;
};

class AppState {
public:
    explicit AppState(std::shared_ptr<AppStateInner> inner) : inner_(std::move(inner)) {}

    AppStateInner* operator->() const { return inner_.get(); }
    AppStateInner& operator*() const { return *inner_; }
    // A reference that does not keep the record alive, for callbacks that the record itself
    // ends up holding (through the directory watcher), so that it does not own itself.
    std::weak_ptr<AppStateInner> weak() const { return inner_; }

private:
    std::shared_ptr<AppStateInner> inner_;
};

// Lets the webview read `path` and everything below it.  Does nothing while no asset scope is set;
// a refusal of the scope is logged, never answered.  Callable from any thread.
void allow_asset_path(const AppState& state, const std::string& path);

// Whether family mode starts locked: `family_mode.enabled` and `family_mode.auto_lock_on_start`
// (true when absent) of `settings.json`, each counted only when it is a JSON boolean.  Any trouble
// with the file means unlocked; nothing is logged.
bool family_mode_locked_at_start(const std::filesystem::path& data_dir);

// Builds the state for the data directory (created with its parents when missing) and the port.
// `addon_ports` moves add-ons (by id) off their catalogue ports.
std::expected<AppState, std::string> new_app_state(const std::filesystem::path& data_dir, std::uint16_t port,
                                                   std::map<std::string, std::uint16_t, std::less<>> addon_ports = {});

}  // namespace mirrowdale::state
