#include "app/run.hpp"
#include "util/malloc_arenas.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/second_instance.hpp"
#include "app/shutdown.hpp"
#include "app/single_instance.hpp"
#include "app/startup_job.hpp"
#include "app/whisper_wiring.hpp"
#include "commands/backend_status.hpp"
#include "commands/builtin.hpp"
#include "commands/desktop.hpp"
#include "commands/direct_file.hpp"
#include "commands/native_video.hpp"
#include "commands/paired_credentials.hpp"
#include "commands/svp_playback.hpp"
#include "db/pool.hpp"
#include "db/resilience.hpp"
#include "db/settings_store.hpp"
#include "native_video/state.hpp"
#include "server/listener.hpp"
#include "services/media/image_decoding.hpp"
#include "shell_logic/app_paths.hpp"
#include "shell_logic/asset_scope.hpp"
#include "shell_logic/environment.hpp"
#include "shell_logic/svp_bridge.hpp"
#include "state/app_state.hpp"
#include "state/svp_graph_source.hpp"
#include "util/io_lanes.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

#include "app/log_target.hpp"
#include "commands/remote_server.hpp"
#include "util/try.hpp"

namespace mirrowdale::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;

struct ContextJob {
    std::optional<config::AppContext> context;
    std::string error;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
        job->context = config::generate_context();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

// The frame interpolation paths: a snapshot root of this process, the per-user files, and the
// variables that tell every later child where they are.
std::expected<shell_logic::SvpRuntime, std::string> prepare_svp_runtime(shell_logic::Environment& env) {
    auto root = shell_logic::svp_snapshot_root(env, ::getpid(), util::new_uuid_v4());
    TRY_OK(env.set("MIRROWDALE_SVP_SNAPSHOT_ROOT", root.string()));
    auto svp = shell_logic::build_svp_runtime_paths(std::make_shared<shell_logic::SvpSnapshotStore>(root), ::geteuid());
    TRY_OK(shell_logic::export_svp_environment(svp, env, shell_logic::account_home_directory(), ::geteuid()));
    return svp;
}

// The log file beside standard output. A log folder that cannot be made fails the start.
std::expected<void, std::string> install_logger(const shell_logic::Environment& env,
                                                const std::optional<std::filesystem::path>& account_home) {
    util::log::set_level(util::log::Level::Info);
    auto file = shell_logic::log_file_path(env, account_home);
    if (!file) return {};
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot create the log folder {}: {}", file->parent_path().string(), ec.message()));
    util::log::init_file(*file);
    return {};
}

// Whether the state and the server may be prepared before the shell is built: only with a display
// for the shell to open (without one GTK's start ends the process, so nothing is prepared before
// that has succeeded), and only in the one instance: a later start claims nothing, prepares
// nothing and hands over through the shell.
bool early_start_allowed(const config::AppContext& context, const shell_logic::ShellOptions& options) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
    return !options.single_instance || claim_single_instance(context.identifier) == InstanceClaim::First;
}

std::string debug_form(const std::optional<std::filesystem::path>& dir) {
    return dir ? fmt::format("Some(\"{}\")", dir->string()) : std::string("None");
}

}  // namespace

std::expected<config::AppContext, std::string> build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context)
        return std::unexpected(fmt::format("the generated context failed during creation: {}", job.error));
    return std::move(*job.context);
}

std::expected<PreparedStart, std::string> prepare_start(shell_logic::AppHandle& app, const SetupInputs& inputs) {
    return prepare_start(app.runtime(), app.asset_scope(), inputs);
}

std::expected<PreparedStart, std::string> prepare_start(util::Runtime& runtime, shell_logic::AssetScope& asset_scope,
                                                        const SetupInputs& inputs) {
    const shell_logic::ProcessEnvironment env;
    const auto account_home = shell_logic::account_home_directory();
    // The log lies in the data folder of a portable library, so a folder that cannot be made is
    // the state's own failure.
    if (auto logged = install_logger(env, account_home); !logged)
        return std::unexpected(fmt::format("Failed to initialize app state: {}", logged.error()));

    PreparedStart prepared;
    prepared.data_dir = shell_logic::data_directory(env, account_home);
    std::error_code ignored;
    std::filesystem::create_directories(prepared.data_dir, ignored);
    prepared.port = shell_logic::server_port(env);

    if (db::probe_and_quarantine_main_database(prepared.data_dir))
        util::log::warn(kLogTarget,
                        "[Startup] Main database sidecars were quarantined; SQLite will rebuild from the main file");
    auto state = state::new_app_state(prepared.data_dir, prepared.port, shell_logic::addon_ports(env));
    if (!state) return std::unexpected(fmt::format("Failed to initialize app state: {}", state.error()));
    // The interpolation session routes may only use the graph the Manager bridge captured.
    (*state)->svp_graph_seam->install_svp_graph_source(
        [snapshots = inputs.svp.snapshots]() -> std::optional<util::json> {
            if (!snapshots) return std::nullopt;
            std::lock_guard lock(snapshots->mutex);
            return snapshots->current;
        });
    // Watched directories become readable by the page through the shell's asset protocol. Given
    // before the start-up job runs, which grants them.
    (*state)->asset_scope.set([&scope = asset_scope](const std::string& path) -> std::expected<void, std::string> {
        return scope.allow_directory(path);
    });

    const auto frontend = shell_logic::frontend_directory(shell_logic::executable_directory());
    util::log::info(kLogTarget, "[Startup] Data dir: {}", prepared.data_dir.string());
    util::log::info(kLogTarget, "[Startup] Frontend dir: {}", debug_form(frontend));
    server::ServerOptions server_options;
    server_options.connection_executors = inputs.connection_executors;
    start_serving(runtime.executor(), *state, frontend, std::move(server_options));
    install_native_whisper_service(runtime.executor(), *state);
    prepared.state = std::move(*state);
    return prepared;
}

std::expected<void, std::string> finish_setup(shell_logic::AppHandle& app, const SetupInputs& inputs,
                                              std::expected<PreparedStart, std::string> prepared) {
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const auto& state = *prepared->state;
    app.set_server_port(prepared->port);
    app.states().manage(std::make_shared<state::AppState>(state));
    app.states().manage(std::make_shared<shell_logic::SvpRuntime>(inputs.svp));
    if (!inputs.svp.mpv_control_path.empty() && inputs.svp.snapshots) {
        auto emit = [&app](std::string_view event, const util::ordered_json& payload) {
            app.emit_json_text(event, util::to_compact(payload));
        };
        shell_logic::SvpBridgeShell bridge_shell{emit, {}};
        auto bridge = std::make_shared<shell_logic::SvpBridge>(inputs.svp, std::move(bridge_shell), ::geteuid());
        boost::asio::co_spawn(app.runtime().executor(), shell_logic::run_svp_manager_bridge(bridge),
                              boost::asio::detached);
    }
    if (inputs.startup_media) app.states().manage(inputs.startup_media);
    const auto playback = db::settings::get_settings_section(prepared->data_dir, "video_playback");
    // The native renderer starts unavailable and safe mode on, so every video plays in the web
    // player.
    app.states().manage(std::make_shared<native_video::NativeVideoState>(
        native_video::force_copy_from(playback, std::getenv("MIRROWDALE_NATIVE_RUNTIME_FORCE_COPY") != nullptr),
        native_video::diagnostics_from(playback), native_video::NativeVideoCapabilities{}));

    app.set_hardware_acceleration_on_demand();
    app.states().manage(std::make_shared<shell_logic::QuitFlag>());
    TRY_OK(app.build_tray(prepared->port));
    util::log::info(kLogTarget, "[Startup] Mirrowdale 2 started with its embedded backend");
    app.show_main_window();
    return {};
}

std::expected<void, std::string> setup_app(shell_logic::AppHandle& app, const SetupInputs& inputs) {
    return finish_setup(app, inputs, prepare_start(app, inputs));
}

int run(int argc, char** argv, const shell_logic::ShellFactory& make_shell, RunOptions run_options) {
    util::limit_malloc_arenas();
    // The environment changes only here, on the main thread, before any other thread exists, so
    // every thread and child process started later sees them.
    shell_logic::ProcessEnvironment env;
    if (auto r = shell_logic::apply_media_environment(env, shell_logic::real_machine_probes()); !r) {
        std::cerr << r.error() << "\n";
        return kStartupFailure;
    }
    services::prepare_image_library_environment(argc > 0 ? argv[0] : "mirrowdale");
    auto svp = prepare_svp_runtime(env);
    if (!svp) {
        std::cerr << svp.error() << "\n";
        return kStartupFailure;
    }
    shell_logic::ShellOptions options;
    options.single_instance = shell_logic::single_instance_enabled(env);
    for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);
    const std::vector<std::string> options_args = options.args;

    auto context = build_context_on_thread();
    if (!context) {
        std::cerr << context.error() << "\n";
        return kStartupFailure;
    }
    // The shell keeps a reference to the context for the life of the process.
    static std::optional<config::AppContext> kept;
    kept = std::move(*context);

    // The HTTP server's connections run on lanes of their own beside the shell's runtime. They
    // outlive it (a static made before the kept shell below): the runtime's pending accept holds
    // a socket of a lane.
    static util::IoLanes lanes;
    lanes.start();
    util::start_heap_trimming();
    SetupInputs inputs{std::move(*svp), nullptr, lanes.executors()};

    // The state and the server are prepared beside the window; the setup hook then completes the
    // start on the GUI thread. Prepared before the shell is even built when the process entry asks
    // for it, else once the shell knows this process is the one instance; a shell that runs no
    // prepare hook gets the whole start in the setup hook.
    std::optional<std::expected<PreparedStart, std::string>> prepared;
    auto prepare_into = [&prepared](const std::function<std::expected<PreparedStart, std::string>()>& work) {
        try {
            prepared = work();
        } catch (const std::exception& e) {
            prepared = std::unexpected(std::string(e.what()));
        }
    };
    std::thread early;
    std::once_flag early_joined;
    auto await_early = [&early, &early_joined] {
        std::call_once(early_joined, [&early] {
            if (early.joinable()) early.join();
        });
    };
    std::shared_ptr<util::Runtime> early_runtime;
    bool preload_beside = false;
    if (run_options.prepare_before_shell && early_start_allowed(*kept, options)) {
        early_runtime = std::make_shared<util::Runtime>();
        early_runtime->start();
        // The threads the preparation would start on its way are started here, before the
        // shell's libraries load beside it (see below). Where they cannot be, the preparation
        // reports it, and the libraries wait for it as before.
        try {
            util::blocking_pool();
            db::start_pool_maintenance();
            preload_beside = true;
        } catch (const std::system_error&) {}
        auto scope = std::make_shared<shell_logic::AssetScope>();
        options.runtime = early_runtime;
        options.asset_scope = scope;
        try {
            early = std::thread([&prepare_into, runtime = early_runtime, scope, early_inputs = inputs] {
                pthread_setname_np(pthread_self(), "start-prepare");
                prepare_into([&] { return prepare_start(*runtime, *scope, early_inputs); });
            });
        } catch (const std::system_error&) {
            // Without a thread of its own the shell's prepare hook builds it, as without this step.
            preload_beside = false;
        }
    }

    // The shell's libraries load on this thread while the state is prepared on the other. While
    // the loader brings in a hundred libraries it holds the lock every new thread takes: the
    // threads the preparation needs were started before it began, so it does not wait for them.
    // A thread it does start meanwhile waits until the libraries are in, and no later.
    if (preload_beside && run_options.preload_shell) run_options.preload_shell();
    await_early();
    auto shell = make_shell(*kept, std::move(options));
    if (!shell) {
        std::cerr << "failed to build the application: " << shell.error() << "\n";
        await_early();
        if (early_runtime) early_runtime->stop();
        // A state already prepared serves on that runtime; it is left to the end of the process.
        static std::optional<std::expected<PreparedStart, std::string>> abandoned;
        abandoned = std::move(prepared);
        return kStartupFailure;
    }
    commands::register_backend_commands((*shell)->commands());

    shell_logic::register_builtin_commands((*shell)->commands());
    direct_file::register_direct_file_commands((*shell)->commands());
    shell_logic::register_desktop_commands((*shell)->commands());
    shell_logic::register_credential_commands((*shell)->commands());
    commands::register_remote_server_commands((*shell)->commands());
    shell_logic::register_native_video_commands((*shell)->commands());
    shell_logic::register_svp_playback_command((*shell)->commands());
    register_quit_command((*shell)->commands());
    (*shell)->set_quit_handler(start_graceful_shutdown);
    (*shell)->set_second_instance_handler([](shell_logic::AppHandle& app, std::vector<std::string> args,
                                             std::string cwd) { handle_second_instance(app, std::move(args), cwd); });
    // The command line's media file is probed here, before the loop runs, never on the GUI thread.
    const std::vector<std::string> launch(options_args.begin() + (options_args.empty() ? 0 : 1), options_args.end());
    inputs.startup_media = direct_file::capture_startup_media(shell_logic::parse_launch_args(launch));
    auto prepare = [&inputs, &prepared, &prepare_into, &await_early](shell_logic::AppHandle& app) {
        await_early();
        if (!prepared) prepare_into([&] { return prepare_start(app, inputs); });
    };
    auto setup = [&inputs, &prepared, &await_early](shell_logic::AppHandle& app) {
        await_early();
        if (!prepared) return setup_app(app, inputs);
        return finish_setup(app, inputs, std::move(*prepared));
    };
    const int code = (*shell)->run(setup, prepare);
    await_early();

    // Executors stop before the process ends: no task is left half run on the async runtime.
    (*shell)->runtime().stop();
    lanes.stop();
    util::log::flush();
    static std::unique_ptr<shell_logic::DesktopShell> kept_shell;
    kept_shell = std::move(*shell);
    return code;
}

void end_process(int code) {
    util::log::flush();
    std::_Exit(code);
}

}  // namespace mirrowdale::app
