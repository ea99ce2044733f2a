// The add-on manager against fixture sidecars: small programs that stand in for an environment's
// interpreter, so that each start meets a service that is healthy, crashes, never answers or
// floods its output.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "services/addons/manager.hpp"
#include "services/addons/sidecar.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::addons {
namespace {

namespace fs = std::filesystem;
using K = AddonStatus::Kind;

using mirrowdale::testing::free_port;

// Drives a real AddonManager over a temporary data directory, where a shell script stands in place
// of the whisper-subtitles interpreter. A test writes the script with install_fixture, builds the
// manager with make_manager, and then calls start and stop, which run the manager's coroutines on
// the fixture's runtime and block until they finish. Outcomes are read back through status, the
// captured log, the state file and the port. make_manager has to come before start, stop or
// status, since each dereferences the manager. The last two tests need no fixture: they check how
// output is cut into lines and what the catalogue holds.
struct ManagerTest : ::testing::Test {
    testing::TempDir data{"addon-manager"};
    // One number for the whole test: the port override, the expected base URL, the foreign
    // listener and the check after a stop all refer to it.
    std::uint16_t port = free_port();
    util::Runtime runtime{2};
    std::unique_ptr<AddonManager> manager;

    ManagerTest() { runtime.start(); }
    // The add-ons stop and the manager is destroyed while the runtime still runs, because their
    // work uses its executor. The null check covers a test that ends before make_manager. The
    // temporary directory is the first member, so it is destroyed last, after everything that uses
    // it.
    ~ManagerTest() override {
        if (manager) manager->stop_all_addons();
        manager.reset();
        runtime.stop();
    }

    void make_manager(std::chrono::milliseconds health_limit = std::chrono::seconds(20)) {
        ManagerOptions options;
        options.health_limit = health_limit;
        // With a poll every 50 ms, a limit of one second leaves room for about twenty polls.
        options.health_poll = std::chrono::milliseconds(50);
        options.port_overrides["whisper-subtitles"] = port;
        // On a second call the new manager is built before the old one is destroyed, so for a
        // moment both exist over the same directory.
        manager = std::make_unique<AddonManager>(data.path(), options);
    }

    // The environment's interpreter is a shell script running `body`.
    void install_fixture(std::string_view body) {
        const fs::path bin = data / "addons" / "whisper-subtitles" / "venv" / "bin";
        // Existing folders are accepted, so a test may install one fixture after another.
        fs::create_directories(bin);
        // A health endpoint that answers 200 only with the token of its environment, after printing
        // one line of 100,000 bytes and a CRLF line.
        fs::copy_file(MIRROWDALE_TEST_DATA_DIR "/addons/healthy_sidecar.py",
                      data / "addons" / "whisper-subtitles" / "server.py", fs::copy_options::overwrite_existing);
        // Opening truncates, so a later body replaces the earlier one. The temporary stream closes
        // at the end of this statement, which puts the whole script on disk before it is made
        // executable and started.
        std::ofstream(bin / "python") << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin / "python", fs::perms::owner_all);
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        // get() blocks the calling thread until the coroutine ends and rethrows what it threw. The
        // coroutine advances only on the runtime's threads, which is why the constructor starts
        // the runtime first.
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
    }
    std::expected<void, std::string> start() { return run(manager->start_addon("whisper-subtitles")); }
    std::expected<void, std::string> stop() { return run(manager->stop_addon("whisper-subtitles", false)); }
    AddonStatus status() { return manager->status("whisper-subtitles").value(); }
    // A missing file reads as an empty string, so a test can compare with "" to say that no state
    // was written.
    std::string state_file() {
        std::ifstream in(data / "addons" / "whisper-subtitles" / "state.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(ManagerTest, FreshDataDirectoryListsEightAddonsNotInstalled) {
    // The capture has to exist before the manager does, or the line logged during construction
    // would be missed.
    testing::LogCapture log;
    make_manager();
    for (const auto& definition : addon_catalogue())
        EXPECT_EQ(manager->status(definition.id), AddonStatus{}) << definition.id;
    EXPECT_EQ(addon_catalogue().size(), 8u);
    EXPECT_EQ(log.count("[AddonManager] Initialized with 8 addons"), 1u);
    EXPECT_EQ(manager->addon_base_url("auto-tagger"), std::nullopt);
}

TEST_F(ManagerTest, HealthySidecarRunsWithTokenAndStopsKillingItsGroup) {
    testing::LogCapture log;
    // exec makes Python take over the shell's process, so signals and exit codes concern the
    // server itself, and "$@" hands on the arguments given to the interpreter.
    install_fixture("exec /usr/bin/python3 server.py \"$@\"");
    make_manager();
    ASSERT_TRUE(start()) << status().message;
    EXPECT_TRUE(status().is(K::Running));
    EXPECT_EQ(manager->addon_base_url("whisper-subtitles"), fmt::format("http://127.0.0.1:{}", port));
    ASSERT_EQ(manager->addon_headers("whisper-subtitles").size(), 1u);
    EXPECT_EQ(manager->addon_headers("whisper-subtitles")[0].second.size(), 64u);
    // The comparison is of exact bytes: two spaces of indentation and no newline at the end.
    EXPECT_EQ(state_file(), "{\n  \"enabled\": true\n}");
    ASSERT_TRUE(start());  // running already: nothing changes

    // The 100,000-byte line arrives as one line of 65,536 bytes and one of the rest.
    for (int i = 0; i < 100 && log.count("[Addon:whisper-subtitles][stdout] crlf line") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above lasts at most 100 × 50 ms = 5 s. It looks for the line printed last, so the
    // pieces of the long line are in the log by then.
    auto out = log.tagged("[Addon:whisper-subtitles][stdout] ");
    // Stops the test on a wrong count, because the lines below index the first three entries.
    ASSERT_EQ(out.size(), 3u);
    const std::size_t prefix = std::string_view("[Addon:whisper-subtitles][stdout] ").size();
    EXPECT_EQ(out[0].message.size() - prefix, 65'536u);
    // 100,000 − 65,536 = 34,464 bytes remain after the cut.
    EXPECT_EQ(out[1].message.size() - prefix, 34'464u);
    EXPECT_EQ(out[2].message.substr(prefix), "crlf line");

    ASSERT_TRUE(stop());
    // Stopping goes back to Installed, not to the default state: the environment is still on disk.
    EXPECT_TRUE(status().is(K::Installed));
    EXPECT_EQ(state_file(), "{\n  \"enabled\": false\n}");
    EXPECT_TRUE(loopback_port_free(port));
}

TEST_F(ManagerTest, CrashedSidecarIsReapedAndShowsTheError) {
    install_fixture("exec /usr/bin/python3 server.py \"$@\"");
    make_manager();
    ASSERT_TRUE(start());
    // Kill the sidecar behind the manager's back.
    const auto url = manager->addon_base_url("whisper-subtitles");
    // Only the presence of a URL matters here; after the crash it must be gone again.
    ASSERT_TRUE(url);
    std::ifstream pid_file(data / "addons" / "whisper-subtitles" / "server.pid");
    pid_t pid = 0;
    pid_file >> pid;
    // This check must precede the kill: with a pid of 0, which is what an absent or unreadable
    // file leaves, kill would signal the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Polls for up to 5 s, since the exit is noticed some time after the signal.
    for (int i = 0; i < 100 && status().is(K::Running); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status(), AddonStatus::error("Addon 'whisper-subtitles' exited unexpectedly (signal 9)"));
    EXPECT_EQ(manager->addon_base_url("whisper-subtitles"), std::nullopt);
    // A crashed add-on can be started again.
    ASSERT_TRUE(start()) << status().message;
}

TEST_F(ManagerTest, FailedStartsLeaveTheErrorState) {
    struct Case {
        std::string_view script;
        std::string returned;
        std::string status;
    };
    // The first script ends at once with code 3. The second stays alive but never listens, so it
    // uses up the one-second limit, which the message repeats as "1s".
    const std::vector<Case> cases = {
        {"exit 3", "Addon 'whisper-subtitles' exited before becoming healthy (exit code 3)",
         "Addon 'whisper-subtitles' exited before becoming healthy (exit code 3)"},
        {"exec sleep 600", "Addon 'whisper-subtitles' failed to become healthy within 1s",
         "Addon 'whisper-subtitles' failed to become healthy within 1s"},
    };
    for (const auto& c : cases) {
        install_fixture(c.script);
        // A fresh manager for each case, so the error left by the previous one cannot be mistaken
        // for this one's.
        make_manager(std::chrono::seconds(1));
        auto started = start();
        ASSERT_FALSE(started) << c.script;
        EXPECT_EQ(started.error(), c.returned);
        EXPECT_EQ(status(), AddonStatus::error(c.status));
        // A start that fails must not record the add-on as enabled.
        EXPECT_EQ(state_file(), "");
    }
}

TEST_F(ManagerTest, PortHeldByAnotherProgramIsRefusedBeforeSpawning) {
    install_fixture("exec /usr/bin/python3 server.py \"$@\"");
    make_manager();
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a successful bind the port would be free and the test would prove nothing.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(holder, 1);
    // The start runs while the listener is open; the socket is closed before the assertions so
    // that a failed one does not leave it behind.
    auto started = start();
    ::close(holder);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), fmt::format("Failed to spawn addon sidecar: Port {} is already in use by another program", port));
}

TEST_F(ManagerTest, RefusalsByKindAndState) {
    make_manager();
    // error() may be read only from a result that holds no value, so this helper is for starts
    // that must be refused.
    auto refused = [&](std::string id) { return run(manager->start_addon(id)).error(); };
    EXPECT_EQ(refused("lada"), "Addon 'lada' is started only for an owned playback session");
    EXPECT_EQ(refused("wd14-sidecar"), "Addon 'wd14-sidecar' does not require a sidecar");
    EXPECT_EQ(refused("nope"), "Unknown addon: nope");
    EXPECT_EQ(refused("whisper-subtitles"), "Addon 'whisper-subtitles' is not installed");
    // The fixture only creates the folders here: the interpreter is removed again and the status
    // set by hand, so the start passes the installed check and meets the missing file.
    install_fixture("exit 0");
    fs::remove(data / "addons" / "whisper-subtitles" / "venv" / "bin" / "python");
    manager->set_addon_status("whisper-subtitles", AddonStatus::of(K::Installed));
    EXPECT_EQ(refused("whisper-subtitles"), "Virtual environment python binary not found");
    EXPECT_EQ(status(), AddonStatus::error("venv python not found"));
    // A repair can begin from the error state, and from then on start and stop are each refused
    // with their own message.
    ASSERT_TRUE(manager->begin_addon_repair("whisper-subtitles"));
    EXPECT_EQ(refused("whisper-subtitles"), "Addon 'whisper-subtitles' is already changing state");
    EXPECT_EQ(stop().error(), "Addon 'whisper-subtitles' is being repaired");
}

TEST_F(ManagerTest, BuiltinInstallWritesItsMarkerAndUninstallRemovesTheFolder) {
    make_manager();
    ASSERT_TRUE(manager->install_addon("curation-game"));
    std::ifstream marker(data / "addons" / "curation-game" / "installed.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "{\"installed\":true}\n");
    EXPECT_TRUE(manager->is_installed(*find_addon("curation-game")));
    EXPECT_EQ(manager->install_addon("lada").error(), "Addon 'lada' requires its verified managed-bundle installer");
    ASSERT_TRUE(manager->uninstall_addon("curation-game"));
    EXPECT_FALSE(fs::exists(data / "addons" / "curation-game"));
    EXPECT_EQ(manager->status("curation-game"), AddonStatus{});
}

TEST(LineSplitter, CutsLongLinesAndDropsCarriageReturns) {
    std::vector<std::string> lines;
    LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
    // One feed carries four lines: a full-length one, an empty one, "b" followed by two carriage
    // returns, and a tail without a newline, which is delivered by the time finish returns.
    splitter.feed(std::string(65'536, 'a') + "\n" + "\n" + "b\r\r\n" + "tail");
    splitter.finish();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 65'536u);  // no empty line after the cut that ended at the newline
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "b");
    EXPECT_EQ(lines[3], "tail");
}

TEST(Catalogue, TaggerPackagesAndSidecarSources) {
    EXPECT_EQ(addon_pip_packages(*find_addon("auto-tagger")),
              (std::vector<std::string>{"uvicorn[standard]", "fastapi", "numpy", "Pillow", "huggingface-hub==1.18.0",
                                        "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"}));
    auto files = builtin_sidecar_files("auto-tagger");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "app.py");
    EXPECT_NE(files[0].text.find("Auto-Tagger Sidecar"), std::string_view::npos);
    EXPECT_EQ(files[1].name, "runtime_probe.py");
    // A known add-on without built-in sources gives an empty list.
    EXPECT_TRUE(builtin_sidecar_files("lada").empty());
    // Ids match by exact case, and an unmatched one gives null.
    EXPECT_EQ(find_addon("LADA"), nullptr);
    // The interpolation add-on's service imports all seven of its modules: none may be missing.
    std::vector<std::string_view> svp;
    for (const auto& file : builtin_sidecar_files("svp")) svp.push_back(file.name);
    // Order counts in this comparison, as well as presence.
    EXPECT_EQ(svp, (std::vector<std::string_view>{"app.py", "session_protocol.py", "processing_session.py",
                                                  "session_api.py", "manager_graph.py", "fmp4_stream.py",
                                                  "fmp4_processor.py"}));
}

}  // namespace
}  // namespace mirrowdale::services::addons
