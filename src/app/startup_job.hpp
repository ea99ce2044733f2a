#pragma once
// The start-up job: brings the background machinery up once the application state exists and the
// server task has been started — the libraries marked for auto-mount, webview access to every
// watched directory, the directory watchers, then the task queue with its workers, which takes
// back tasks a previous run left half done, and the backfill of the shown size of turned videos
// recorded before it was taken (on a thread of its own).  Each step logs its own trouble and the job goes on;
// it never fails.  The desktop shell and the stand-alone test server both spawn it once.

#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/listener.hpp"
#include "state/app_state.hpp"
#include "services/watch/directory_watcher.hpp"

namespace mirrowdale::app {

struct StartupOptions {
    services::WatcherTimings watcher_timings;
    // The watcher's `before_import` (services/watch/directory_watcher); tests only.
    std::function<void()> watcher_before_import;
};

// `start_task_queue`: runs the steps in order on the calling executor, which also runs the
// workers and the watcher's tasks.
boost::asio::awaitable<void> start_task_queue(state::AppState state, StartupOptions options = {});

// Spawns the HTTP server task and then the start-up job on `executor`, neither waited for: what
// a process that serves the library starts once its application state exists.
void start_serving(boost::asio::any_io_executor executor, state::AppState state,
                   std::optional<std::filesystem::path> frontend_dir, server::ServerOptions server_options = {},
                   StartupOptions options = {});

}  // namespace mirrowdale::app
