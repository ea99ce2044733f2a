// The setup hook on a shell without a display: the application state, the shared states, the
// real HTTP server on a chosen loopback port, the backend status commands and the graceful
// shutdown.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/shutdown.hpp"
#include "commands/backend_status.hpp"
#include "services/task_queue/handle.hpp"
#include "shell_logic/fake_handle.hpp"
#include "state/app_state.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::app {
namespace {

using mirrowdale::testing::TempDir;
using nlohmann::json;
using shell_logic::testing::FakeHandle;

using mirrowdale::testing::free_port;

// Polls every 20 ms until the condition holds or the limit passes. The last call after the
// deadline catches a condition that came true during the final sleep. A timeout only returns
// false, so a test has to assert the result, while TearDown ignores it and carries on.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(15)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Dispatches one call and waits for its answer.
shell_logic::Answer call(FakeHandle& shell, const std::string& name) {
    // The callback shares ownership of the promise because it may still run after the wait below
    // has given up and this function has returned.
    auto promise = std::make_shared<std::promise<shell_logic::Answer>>();
    auto future = promise->get_future();
    shell_logic::Invocation inv(name, json::object(),
                                [promise](shell_logic::Answer a) { promise->set_value(std::move(a)); });
    // The two made-up answers carry different texts, so a failed comparison shows whether the name
    // was not dispatched or its answer did not come in time.
    if (!shell.commands().dispatch(std::move(inv), &shell)) return {false, "<not found>"};
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
}

// The variables the hook reads, pointed into a scratch folder, and put back afterwards.
class SetupHook : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset variable is saved as nullopt, so that TearDown removes it again instead of
        // leaving it set to an empty string. Saving has to come before the setenv calls below.
        for (const char* name :
             {"MIRROWDALE_PORTABLE_DATA", "MIRROWDALE_PORT", "XDG_DATA_HOME", "MIRROWDALE_TASK_QUEUE_WORKERS"})
            if (const char* v = std::getenv(name))
                saved_.emplace_back(name, v);
            else
                saved_.emplace_back(name, std::nullopt);
        // Kept in a member because tests compare it with the reported port, send requests to it or
        // occupy it themselves.
        port_ = free_port();
        ::setenv("MIRROWDALE_PORTABLE_DATA", (dir_ / "library").c_str(), 1);
        ::setenv("MIRROWDALE_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
        ::setenv("MIRROWDALE_TASK_QUEUE_WORKERS", "1", 1);
        // The lambda asks for the runtime's executor when it is called, not at this point. It
        // captures the fixture, which owns the shell and so outlives it.
        shell_.commands().set_executor_source([this] { return shell_.runtime().executor(); });
        // Registered here and not left to the hook, so that a test can call the commands without
        // running the hook at all.
        commands::register_backend_commands(shell_.commands());
    }
    void TearDown() override {
        // The background services stop before the runtime that runs them goes: work they left on
        // the blocking pool would otherwise come back to a runtime that no longer exists.
        if (auto state = shell_.states().get<state::AppState>()) {
            // The end of the queue is recognised below by a line from its worker, so the start is
            // awaited first. If the line does not come, teardown goes on after the 15 seconds.
            eventually([&] { return log_.count("[TaskQueue] Starting ") == 1; });
            if (auto watcher = (*state)->directory_watcher.get()) {
                watcher->stop();
                // The wait is guarded by valid(), since a future without a shared state must not
                // be waited on.
                if (watcher->start_job().valid()) watcher->start_job().wait_for(std::chrono::seconds(10));
            }
            (*state)->task_queue->running = false;
            // The notification is repeated on every poll. A worker that read the running flag just
            // before it was cleared, and began to wait just after a single notification, would
            // miss that one and sleep on. Worker 0 is the only worker, because SetUp sets the
            // count to 1.
            eventually([&] {
                (*state)->task_queue->wakeup.notify_all();
                return log_.count("[TaskQueue] Worker 0 stopped") == 1;
            });
        }
        for (auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    // Null until the hook has handed the state over; tests use that to tell the two phases apart.
    std::shared_ptr<state::AppState> state() { return shell_.states().get<state::AppState>(); }

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    mirrowdale::testing::LogCapture log_;
    // Declared last and so destroyed first: the shell goes while the log capture and the temporary
    // folder still exist.
    FakeHandle shell_{false};
};

TEST_F(SetupHook, BuildsTheStateServesOnThePortAndAnswersTheBackendCommands) {
    ASSERT_TRUE(setup_app(shell_));
    EXPECT_TRUE(shell_.shown);
    EXPECT_EQ(shell_.port, port_);
    EXPECT_EQ(shell_.tray_port, port_);
    ASSERT_TRUE(state());
    EXPECT_TRUE(shell_.states().get<shell_logic::QuitFlag>());
    EXPECT_TRUE(shell_.states().get<shell_logic::SvpRuntime>());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "library" / "library.db"));
    EXPECT_EQ(log_.count("[Startup] Data dir: " + (dir_ / "library").string()), 1u);
    EXPECT_EQ(log_.count("[Startup] Mirrowdale 2 started"), 1u);
    // A portable library keeps its log in its own folder.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "library" / "logs" / "Mirrowdale.log"));

    // The hook can return before the server accepts connections, so the requests below wait for
    // this flag.
    ASSERT_TRUE(eventually([&] { return (*state())->server_listening.load(); }));
    EXPECT_EQ(mirrowdale::testing::http_get(port_, "/health").status, 200u);
    EXPECT_EQ(call(shell_, "backend_health_check").json, "true");
    EXPECT_EQ(call(shell_, "backend_get_port").json, std::to_string(port_));
    const auto root = (*state())->libraries->primary()->root.string();
    // In the format string doubled braces stand for single ones, so the closing "{}}}" is the
    // data_dir value followed by one brace. dump() supplies the quotes and escapes of the path.
    EXPECT_EQ(call(shell_, "backend_status").json,
              fmt::format(R"({{"running":true,"port":{},"healthy":true,"mode":"embedded","data_dir":{}}})", port_,
                          json(root).dump()));
    EXPECT_EQ(call(shell_, "backend_get_local_ip").json, R"("127.0.0.1")");
    EXPECT_EQ(call(shell_, "backend_get_network_settings").json,
              R"({"local_network_enabled":false,"public_network_enabled":false})");
    for (const char* control : {"backend_start", "backend_stop", "backend_restart"})
        EXPECT_EQ(call(shell_, control).json, "null");
    // The three control commands answer null and leave the embedded server listening.
    EXPECT_TRUE((*state())->server_listening.load());

    // The state's asset grant reaches the shell's scope.
    std::filesystem::create_directories(dir_ / "photos");
    state::allow_asset_path(*state(), (dir_ / "photos").string());
    auto granted = shell_.asset_scope().directories();
    EXPECT_NE(std::find(granted.begin(), granted.end(), std::filesystem::canonical(dir_ / "photos")), granted.end());
    EXPECT_TRUE(eventually([&] { return log_.count("[TaskQueue] Starting 1 worker(s)") == 1; }));
}

// The half of the start that needs no window serves on its own: /health answers, and the
// start-up job's grants reach the shell's scope, before the window exists or any shared state is
// handed over. The hook's second half then completes the start on the prepared state.
TEST_F(SetupHook, ThePreparedHalfServesBeforeTheWindowAndTheHookCompletesIt) {
    // The folder has to exist before the comparison below, because canonical throws for a missing
    // path.
    std::filesystem::create_directories(dir_ / "photos");
    auto prepared = prepare_start(shell_);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->state);
    EXPECT_EQ(prepared->port, port_);
    EXPECT_FALSE(shell_.shown);
    EXPECT_FALSE(state());
    EXPECT_FALSE(shell_.states().get<shell_logic::QuitFlag>());
    EXPECT_EQ(log_.count("[Startup] Data dir: " + (dir_ / "library").string()), 1u);
    // The state is reached through prepared, since the shell manages none until finish_setup.
    ASSERT_TRUE(eventually([&] { return (*prepared->state)->server_listening.load(); }));
    EXPECT_EQ(mirrowdale::testing::http_get(port_, "/health").status, 200u);
    state::allow_asset_path(*prepared->state, (dir_ / "photos").string());
    auto granted = shell_.asset_scope().directories();
    EXPECT_NE(std::find(granted.begin(), granted.end(), std::filesystem::canonical(dir_ / "photos")), granted.end());

    // The address of the inner state, read before prepared is moved away. Finding the same address
    // afterwards proves that the hook took over this state and did not build a second one.
    const auto* built = prepared->state->operator->();
    ASSERT_TRUE(finish_setup(shell_, {}, std::move(prepared)));
    EXPECT_TRUE(shell_.shown);
    EXPECT_EQ(shell_.port, port_);
    EXPECT_EQ(shell_.tray_port, port_);
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->operator->(), built);
    EXPECT_TRUE(shell_.states().get<shell_logic::QuitFlag>());
    // Still one line in total: finishing the start did not repeat the preparation that logs the
    // data folder.
    EXPECT_EQ(log_.count("[Startup] Data dir: "), 1u);
    EXPECT_EQ(log_.count("[Startup] Mirrowdale 2 started"), 1u);
    EXPECT_EQ(call(shell_, "backend_health_check").json, "true");
}

TEST_F(SetupHook, AFailedPreparationFailsTheHookWithItsErrorAndShowsNothing) {
    { std::ofstream(dir_ / "file") << "not a folder"; }
    ::setenv("MIRROWDALE_PORTABLE_DATA", (dir_ / "file" / "library").c_str(), 1);
    // The library path now lies below a regular file, so its folder cannot be created. TearDown
    // still puts back the value from before the test, which was saved before any change.
    auto prepared = prepare_start(shell_);
    ASSERT_FALSE(prepared);
    // The failed result is passed on as it is, and the hook has to answer with the error inside
    // it.
    auto result = finish_setup(shell_, {}, std::move(prepared));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to initialize app state: ")) << result.error();
    EXPECT_FALSE(shell_.shown);
    // With no state managed, TearDown also skips its stopping of the background services.
    EXPECT_FALSE(state());
    EXPECT_FALSE(shell_.states().get<shell_logic::QuitFlag>());
}

TEST_F(SetupHook, HealthIsFalseWhileThePortIsTakenAndTheRestStillRuns) {
    // The test occupies the port itself before the hook runs, so the server's own bind has to
    // fail.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Socket addresses hold the port in network byte order: 8080, which is 0x1F90, is stored as
    // the bytes 1F 90 on any host.
    addr.sin_port = htons(port_);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Binding alone would not be enough: on Linux two sockets that both set SO_REUSEADDR can bind
    // the same port as long as neither is listening.
    ASSERT_EQ(::listen(blocker, 1), 0);
    // A port that cannot be bound is no failure of the hook, which still succeeds.
    ASSERT_TRUE(setup_app(shell_));
    // Without this wait the health check could be false merely because the server had not started
    // yet, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return log_.count("Beast server error") == 1; }));
    EXPECT_EQ(call(shell_, "backend_health_check").json, "false");
    EXPECT_EQ(call(shell_, "backend_get_port").json, std::to_string(port_));
    ::close(blocker);
}

TEST_F(SetupHook, AStateThatCannotBeBuiltFailsTheHook) {
    { std::ofstream(dir_ / "file") << "not a folder"; }
    ::setenv("MIRROWDALE_PORTABLE_DATA", (dir_ / "file" / "library").c_str(), 1);
    // The same unusable path as in the prepared case, taken through the whole hook, must give the
    // same error prefix.
    auto result = setup_app(shell_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to initialize app state: ")) << result.error();
    EXPECT_FALSE(shell_.shown);
}

TEST_F(SetupHook, BackendCommandsWithoutTheStateNameIt) {
    // The hook does not run here, so no state is managed. The error arrives as a JSON string, and
    // parsing it removes the quotes and escapes before the comparison.
    EXPECT_EQ(json::parse(call(shell_, "backend_status").json).get<std::string>(),
              "state not managed for field `state` on command `backend_status`. You must call `.manage()` before using "
              "this command");
}

TEST(GracefulShutdown, StopWorkRunsOnceThenEveryCallerSetsTheFlagAndAsksForExit) {
    TempDir dir;
    FakeHandle shell(false);
    auto state = state::new_app_state(dir / "library", 0);
    ASSERT_TRUE(state);
    // The slow step blocks on released, which lets the test look at a shutdown that is half done.
    // The step uses these locals by reference, so the later wait for both exit requests also keeps
    // them alive while it runs.
    std::atomic<int> stops{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    (*state)->shutdown_once.add_step("slow", [&] {
        ++stops;
        released.wait();
    });
    (*state)->shutdown_once.add_step("failing", [] { throw std::runtime_error("boom"); });
    shell.states().manage(std::make_shared<state::AppState>(*state));
    auto quit = std::make_shared<shell_logic::QuitFlag>();
    shell.states().manage(quit);

    // Both calls return although the slow step is still blocked, so the stop work does not run on
    // the calling thread; otherwise release would never be set.
    start_graceful_shutdown(shell);
    start_graceful_shutdown(shell);
    ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
    // Gives a second caller that wrongly did not wait the time to set the flag or ask for exit,
    // which the next checks would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second caller waits for the first one's stop work.
    EXPECT_FALSE(quit->value.load());
    EXPECT_EQ(shell.exit_requests.load(), 0);
    release.set_value();
    // Each of the two callers asks for exit once, while the stop work ran a single time. The step
    // that throws does not keep either of them from getting here.
    ASSERT_TRUE(eventually([&] { return shell.exit_requests.load() == 2; }));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_TRUE(quit->value.load());
    EXPECT_EQ(shell.last_exit.load(), 0);
    EXPECT_TRUE((*state)->shutdown_once.done());
}

TEST(GracefulShutdown, WithoutStateOrFlagItStillAsksForExit) {
    FakeHandle shell(false);
    start_graceful_shutdown(shell);
    // Nothing is managed on this shell, so the exit request must not depend on finding a state or
    // a flag.
    ASSERT_TRUE(eventually([&] { return shell.exit_requests.load() == 1; }));
    EXPECT_EQ(shell.last_exit.load(), 0);
}

}  // namespace
}  // namespace mirrowdale::app
