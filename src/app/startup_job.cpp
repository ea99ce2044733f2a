#include "app/startup_job.hpp"
#include "app/transcode_wiring.hpp"

#include "services/addons/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/log_target.hpp"
#include "db/settings_store.hpp"
#include "routes/addons/mod.hpp"
#include "routes/routes.hpp"
#include "services/editing/adjust_journal.hpp"
#include "services/editing/move_journal.hpp"
#include "services/lada/install.hpp"
#include "services/media/displayed_sizes.hpp"
#include "services/task_queue/start.hpp"
#include "services/watch/watched_assets.hpp"
#include "state/auto_mount.hpp"
#include "state/server_state.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::app {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> mount_marked_libraries(const state::AppState& state) {
    auto mount = [libraries = state->libraries] { return state::auto_mount_libraries(*libraries); };
    auto mounted = co_await util::blocking(std::move(mount));
    if (!mounted) util::log::error(kLogTarget, "[Libraries] Auto-mount worker failed: {}", mounted.error());
    else if (!*mounted) util::log::error(kLogTarget, "[Libraries] Auto-mount failed: {}", mounted->error());
}

// An adjustment or a move that the previous run did not live to finish is completed or undone
// before the watchers look at the files: a watcher would take a moved file whose rows still name
// its old place for a new picture, and drop the rows with the user's marks.
asio::awaitable<void> settle_interrupted_adjustments(const state::AppState& state) {
    auto sweep = [libraries = state->libraries] {
        for (const auto& library : libraries->all_libraries()) {
            services::editing::sweep_interrupted_adjustments(*library);
            services::editing::sweep_interrupted_moves(*library);
        }
    };
    (void)co_await util::blocking(std::move(sweep));
}

// The watcher is kept in the state, so what it is given holds the state weakly.
services::AllowAssetPath asset_grant(const state::AppState& state) {
    return [weak = state.weak()](const std::string& path) {
        if (auto inner = weak.lock()) state::allow_asset_path(state::AppState(std::move(inner)), path);
    };
}

asio::awaitable<void> grant_watched_directories(const state::AppState& state) {
    auto grant = [libraries = state->libraries, allow = asset_grant(state)] {
        services::allow_watched_directory_assets(*libraries, allow);
    };
    (void)co_await util::blocking(std::move(grant));
}

// The queue's enqueue in the form the watcher takes: task type by its word, errors as text; a task
// for one image is checked against the tasks of that image.
services::EnqueueTask watcher_enqueue(const state::AppState& state) {
    return [weak = state.weak()](std::string_view type_word, const nlohmann::json& payload,
                                 int priority) -> std::expected<std::optional<std::int64_t>, std::string> {
        auto inner = weak.lock();
        if (!inner) return std::unexpected(std::string("the application state is gone"));
        auto type = services::task_queue::parse_task_type(type_word);
        if (!type) return std::unexpected(fmt::format("Unknown task type: {}", type_word));
        auto image = services::task_queue::payload_integer(payload, "image_id");
        auto queued = state::enqueue_task(state::AppState(std::move(inner)), *type, payload, priority,
                                          image.has_value(), image.value_or(0));
        if (!queued) return std::unexpected(queued.error().message);
        return *queued;
    };
}

void start_watchers(const state::AppState& state, asio::any_io_executor executor, const StartupOptions& options) {
    auto context = std::make_shared<services::WatcherContext>();
    context->libraries = state->libraries;
    context->events = state->events;
    context->executor = std::move(executor);
    context->enqueue_task = watcher_enqueue(state);
    context->allow_asset_path = asset_grant(state);
    context->timings = options.watcher_timings;
    context->before_import = options.watcher_before_import;
    services::start_directory_watcher_service(std::move(context), state->directory_watcher);
}

// Once per run: an installed restoration bundle is proven on this machine before it is offered.
asio::awaitable<void> verify_restoration_addon(const state::AppState& state) {
    const auto* definition = services::addons::find_addon("lada");
    if (!definition || !state->addons->is_installed(*definition)) co_return;
    auto work = [manager = state->addons] {
        return services::lada::verify_lada_for_session(*manager, std::chrono::seconds(300));
    };
    auto verified = co_await util::blocking(std::move(work));
    if (!verified) co_return;
    util::log::info("mirrowdale_lib::addons::manager", "[AddonManager] LADA startup verification finished with {}",
                    services::lada::state_display(verified->status));
}

}  // namespace

asio::awaitable<void> start_task_queue(state::AppState state, StartupOptions options) {
    auto executor = co_await asio::this_coro::executor;
    co_await mount_marked_libraries(state);
    co_await settle_interrupted_adjustments(state);
    co_await grant_watched_directories(state);
    start_watchers(state, executor, options);
    co_await services::task_queue::start_task_queue(state::task_queue_context(state, executor));
    // Videos recorded before the library took their size as shown get it, on a thread of its own.
    services::start_displayed_size_backfill(state->libraries->all_libraries());
    const int resumed = co_await state->addons->resume_enabled_addons();
    co_await verify_restoration_addon(state);
    // The resume is complete once the restoration add-on has been proven as well.
    util::log::info("mirrowdale_lib::addons::manager", "[AddonManager] Addon resume complete ({} addon(s) started)",
                    resumed);
}

void start_serving(asio::any_io_executor executor, state::AppState state, std::optional<std::filesystem::path> frontend_dir,
                   server::ServerOptions server_options, StartupOptions options) {
    routes::addons::install_settings_addon_ops(state);
    server_options.router = routes::with_routes(std::move(server_options.router));
    server_options.router.local_network_enabled = db::settings::local_network_enabled(state->data_dir);
    install_transcode_service(state);
    server::spawn_http_server(executor, state::server_state(state), std::move(frontend_dir), std::move(server_options));
    asio::co_spawn(executor, start_task_queue(std::move(state), std::move(options)), asio::detached);
    preload_transcode_probe(executor);
}

}  // namespace mirrowdale::app
