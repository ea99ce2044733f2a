// Temporary files that a settings write killed between creating and renaming them leaves beside
// settings.json are gone once the application state is built again.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::state {
namespace {

// A writer that made its temporary file and was killed before the rename.
pid_t killed_writer(const std::filesystem::path& dir) {
    pid_t child = ::fork();
    if (child == 0) {
        std::ofstream(dir / fmt::format(".settings.json.tmp-{}-0-0badf00d", ::getpid())) << R"({"half":)";
        ::pause();
        ::_exit(0);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / fmt::format(".settings.json.tmp-{}-0-0badf00d", child));
         ++i)
        ::usleep(10'000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(SettingsLeftovers, TemporariesOfKilledWritersGoAtStart) {
    testing::TempDir dir;
    std::ofstream(dir / "settings.json") << R"({"family_mode": {"enabled": false}})";
    const auto dead = killed_writer(dir.path());
    const auto leftover = dir / fmt::format(".settings.json.tmp-{}-0-0badf00d", dead);
    ASSERT_TRUE(std::filesystem::exists(leftover));
    // A writer that still runs keeps its file, and nothing but the writer's own names is touched.
    const auto running = dir / fmt::format(".settings.json.tmp-{}-3-00000001", ::getppid());
    const auto other = dir / ".settings.json.backup";
    std::ofstream(running) << "{}";
    std::ofstream(other) << "{}";

    auto state = new_app_state(dir.path(), 0);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace mirrowdale::state
