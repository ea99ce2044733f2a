/*
 * Both the detached task and the awaited command run one coroutine, which moves the stop work to
 * the blocking pool and resumes for the flag and the exit.
 */
#include "app/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::app {

namespace asio = boost::asio;

asio::awaitable<void> graceful_shutdown(shell_logic::AppHandle& app) {
    if (auto state = app.states().get<state::AppState>()) {
        auto stop_work = [state] { (*state)->shutdown_once.run_once(); };
        (void)co_await util::blocking(std::move(stop_work));
    }
    // Raised only after the stop work, so `handle_second_instance` still accepts later starts
    // until then.
    if (auto quit = app.states().get<shell_logic::QuitFlag>()) quit->value.store(true);
    util::log::info("mirrowdale_lib", "[Shutdown] Stop work done; exiting");
    app.exit(0);
}

void start_graceful_shutdown(shell_logic::AppHandle& app) {
    // The coroutine keeps a reference to `app`, which must therefore outlive this detached task.
    asio::co_spawn(app.runtime().executor(), graceful_shutdown(app), asio::detached);
}

}  // namespace mirrowdale::app

namespace mirrowdale::app {

namespace {

boost::asio::awaitable<shell_logic::Outcome> quit_app(shell_logic::AppHandle* app) {
    co_await graceful_shutdown(*app);
    co_return nullptr;
}

}  // namespace

void register_quit_command(shell_logic::CommandTable& table) {
    table.add_async("quit_app", [](shell_logic::Call& call) { return quit_app(&call.handle()); });
}

}  // namespace mirrowdale::app
