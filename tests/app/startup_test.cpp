/*
 * These tests cover the application's start: building the context on a separate thread, and
 * running the shell with a given environment and arguments. run() takes a factory for the shell,
 * so a fake handle stands where a window would open and the factory records the options it was
 * given. The environment must be set before run(), and its changes are read back afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "shell_logic/fake_handle.hpp"
#include "app/run.hpp"

namespace mirrowdale::app {
namespace {

using shell_logic::testing::FakeHandle;

TEST(Startup, ContextIsBuiltOnItsOwnThread) {
    auto ctx = build_context_on_thread();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->identifier, "com.mirrowdale.app");
    EXPECT_NE(ctx->assets, nullptr);
}

TEST(Startup, RunPreparesTheEnvironmentRegistersCommandsAndRunsTheShell) {
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("MIRROWDALE_PORT", "9000", 1);
    ::setenv("MIRROWDALE_DISABLE_SINGLE_INSTANCE", "1", 1);
    bool builtins = false;
    shell_logic::ShellOptions seen;
    char arg0[] = "mirrowdale", arg1[] = "--mute";
    char* argv[] = {arg0, arg1, nullptr};
    int code = run(2, argv, [&](const config::AppContext&, shell_logic::ShellOptions options)
                                -> std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> {
        seen = options;
        auto shell = std::make_unique<FakeHandle>(false);
        shell->exit_code = 7;
        shell->call_setup = false;
        // The command table is inspected while the shell runs, which shows that registration came
        // before the shell's loop.
        shell->on_run = [&](FakeHandle& h) {
            builtins = h.commands().contains("get_app_version") && h.commands().contains("backend_health_check");
        };
        return shell;
    });
    // The shell's own exit code passes through run() unchanged.
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(builtins);
    // This follows from MIRROWDALE_DISABLE_SINGLE_INSTANCE being "1" above.
    EXPECT_FALSE(seen.single_instance);
    EXPECT_EQ(seen.args, (std::vector<std::string>{"mirrowdale", "--mute"}));
    // The value "wayland" set above must be gone, not merely replaced.
    EXPECT_EQ(std::getenv("GDK_BACKEND"), nullptr);
    EXPECT_STREQ(std::getenv("__NV_DISABLE_EXPLICIT_SYNC"), "1");
    EXPECT_NE(std::getenv("WEBKIT_GST_VIDEO_FILTER_FILE"), nullptr);
    const char* root = std::getenv("MIRROWDALE_SVP_SNAPSHOT_ROOT");
    ASSERT_NE(root, nullptr);
    // The folder name carries the process id: pid 42 gives "mirrowdale-svp-snapshots-42-" followed
    // by a further part.
    EXPECT_NE(std::string(root).find(fmt::format("mirrowdale-svp-snapshots-{}-", ::getpid())), std::string::npos);
}

TEST(Startup, AShellThatCannotBeBuiltEndsWith101) {
    char arg0[] = "mirrowdale";
    char* argv[] = {arg0, nullptr};
    int code = run(1, argv, [](const config::AppContext&, shell_logic::ShellOptions)
                                -> std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> {
        return std::unexpected(std::string("no display"));
    });
    // A factory error becomes an exit code rather than an exception.
    EXPECT_EQ(code, 101);
}

}  // namespace
}  // namespace mirrowdale::app
