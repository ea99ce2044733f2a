/*
 * Starts the real server inside the test process and returns once it is listening. The constructor
 * prepares state over a temporary folder, completes the options and spawns serve() on the runtime.
 * Two promises report back from there: one carries the bound port, the other a startup error,
 * which is rethrown to the test.
 */
#include "support/running_server.hpp"
#include "db/settings_store.hpp"
#include "routes/routes.hpp"
#include "state/server_state.hpp"

#include <fstream>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace mirrowdale::testing {

namespace {

// A coroutine function, not a capturing coroutine lambda (src/README.md, "Coroutines and g++ 12").
boost::asio::awaitable<void> serve(state::AppState state, std::optional<std::filesystem::path> frontend_dir,
                                   server::ServerOptions options, std::promise<std::string>* failed) {
    auto outcome = co_await server::run_http_server(state::server_state(state), std::move(frontend_dir), std::move(options));
    if (!outcome) failed->set_value(outcome.error());
}

}  // namespace

// The state sits in an optional because creating it can fail and so happens in the body. The
// folder is declared first and is therefore destroyed last, after everything that uses it.
RunningServer::RunningServer(Setup setup) : data_("mirrowdale-server"), lanes_(2), runtime_(2) {
    auto state = state::new_app_state(data_.path(), setup.port);
    if (!state) throw std::runtime_error(state.error());
    state_.emplace(std::move(*state));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // setting is read below.
    if (setup.local_network)
        std::ofstream(data_.path() / "settings.json") << R"({"network":{"local_network_enabled":true}})";
    // Read as the program reads it when it starts serving.
    setup.options.router.local_network_enabled = db::settings::local_network_enabled(data_.path());
    std::promise<std::uint16_t> bound;
    auto bound_future = bound.get_future();
    setup.options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    std::promise<std::string> failed;
    auto failed_future = failed.get_future();
    setup.options.router = routes::with_routes(std::move(setup.options.router));
    if (setup.on_lanes) setup.options.connection_executors = lanes_.executors();
    lanes_.start();
    runtime_.start();
    boost::asio::co_spawn(runtime_.executor(), serve(*state_, setup.frontend_dir, std::move(setup.options), &failed),
                          boost::asio::detached);
    using namespace std::chrono_literals;
    while (true) {
        // Each round waits up to 10 ms for the port, then checks for an error without waiting.
        if (bound_future.wait_for(10ms) == std::future_status::ready) break;
        if (failed_future.wait_for(0ms) == std::future_status::ready) throw std::runtime_error(failed_future.get());
    }
    port_ = bound_future.get();
}

RunningServer::~RunningServer() {
    // The runtime stops before the lanes, matching the reverse order in which the members are
    // destroyed.
    runtime_.stop();
    lanes_.stop();
}

}  // namespace mirrowdale::testing
