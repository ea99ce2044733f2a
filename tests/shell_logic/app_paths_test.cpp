// Where the application looks for its data, its log, its web files and its port.

#include "shell_logic/app_paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::shell_logic {
namespace {

using mirrowdale::testing::TempDir;
using Vars = std::map<std::string, std::string>;

// Runs the data, log and port lookups against a MapEnvironment filled from each case, so the
// variables of the machine running the tests do not count. The folder and log lookups take the
// account's home as a second argument, a fallback behind HOME. The web file lookup is tested on
// real folders, because its answer changes as they are created.
TEST(DataDirectory, PortableFolderThenHomeThenWorkingFolder) {
    const std::optional<std::filesystem::path> account = "/home/account";
    struct Case {
        Vars vars;
        std::optional<std::filesystem::path> account;
        std::string expected;
    };
    // A portable value wins over HOME and is used as it stands, relative or absolute, with no
    // .mirrowdale added. The byte \xff cannot occur in UTF-8, so "bad\xff" is passed over and HOME
    // gives /home/u/.mirrowdale. With no variable and no account home, the working folder is left.
    const std::vector<Case> cases{
        {{{"MIRROWDALE_PORTABLE_DATA", "/data/lib"}, {"HOME", "/home/u"}}, account, "/data/lib"},
        {{{"MIRROWDALE_PORTABLE_DATA", "rel/lib"}}, account, "rel/lib"},
        {{{"MIRROWDALE_PORTABLE_DATA", ""}}, account, ""},
        {{{"MIRROWDALE_PORTABLE_DATA", "bad\xff"}, {"HOME", "/home/u"}}, account, "/home/u/.mirrowdale"},
        {{{"HOME", "/home/u"}}, account, "/home/u/.mirrowdale"},
        {{{"HOME", ""}}, account, "/home/account/.mirrowdale"},
        {{}, std::nullopt, "./.mirrowdale"},
    };
    for (const auto& c : cases) {
        MapEnvironment env(c.vars);
        EXPECT_EQ(data_directory(env, c.account).string(), c.expected);
    }
}

TEST(LogFile, UnderTheUserDataFolderOfTheApplication) {
    EXPECT_EQ(log_file_path(MapEnvironment(Vars{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}), std::nullopt),
              "/x/share/com.mirrowdale.app/logs/Mirrowdale.log");
    // A relative XDG_DATA_HOME does not count.
    EXPECT_EQ(log_file_path(MapEnvironment(Vars{{"XDG_DATA_HOME", "share"}, {"HOME", "/home/u"}}), std::nullopt),
              "/home/u/.local/share/com.mirrowdale.app/logs/Mirrowdale.log");
    // Unlike data_directory, the log has no working folder to fall back on: without any home there
    // is no path.
    EXPECT_EQ(log_file_path(MapEnvironment(), std::nullopt), std::nullopt);
}

TEST(LogFile, APortableLibraryKeepsItsLogInItsOwnFolder) {
    const Vars home{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}};
    struct Case {
        std::string portable;
        std::optional<std::filesystem::path> expected;
    };
    const std::vector<Case> cases{
        {"/media/stick/lib", "/media/stick/lib/logs/Mirrowdale.log"},
        {"rel/lib", "rel/lib/logs/Mirrowdale.log"},
        // Not a folder name the data directory takes either: the user's own log, as without one.
        {"bad\xff", "/x/share/com.mirrowdale.app/logs/Mirrowdale.log"},
    };
    for (const auto& c : cases) {
        Vars vars = home;
        vars["MIRROWDALE_PORTABLE_DATA"] = c.portable;
        EXPECT_EQ(log_file_path(MapEnvironment(vars), std::nullopt), c.expected) << c.portable;
    }
}

TEST(FrontendDirectory, BesideTheExecutableThenOneUp) {
    TempDir dir;
    const auto exe = dir / "build" / "bin";
    std::filesystem::create_directories(exe);
    EXPECT_EQ(frontend_directory(exe), std::nullopt);
    // The folders are added in reverse order of preference, so each step must change the answer.
    // Creating the one beside the executable first would hide the lookup one level up.
    std::filesystem::create_directories(dir / "build" / "frontend" / "dist");
    EXPECT_EQ(frontend_directory(exe), dir / "build" / "frontend" / "dist");
    std::filesystem::create_directories(exe / "frontend" / "dist");
    EXPECT_EQ(frontend_directory(exe), exe / "frontend" / "dist");
    EXPECT_EQ(frontend_directory(std::nullopt), std::nullopt);
    EXPECT_TRUE(executable_directory().has_value());
}

// A program run from a build folder (this test's own executable sits one folder below it) finds
// the source tree's built interface through the build tree's link.
TEST(FrontendDirectory, ABuildTreeFindsTheSourceTreesBuiltFiles) {
    const std::filesystem::path source_dist = std::filesystem::path(MIRROWDALE_SOURCE_DIR) / "frontend" / "dist";
    std::error_code ec;
    // An unbuilt interface is a normal state of a source tree, so it skips the test and does not
    // fail it.
    if (!std::filesystem::exists(source_dist, ec)) GTEST_SKIP() << "frontend/dist is not built";
    auto found = frontend_directory(executable_directory());
    ASSERT_TRUE(found);
    // The found path runs through a link, so both sides are resolved before they are compared.
    EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(source_dist));
}

TEST(ServerPort, DigitsWithOneOptionalPlus) {
    // Only 1 to 65535 is taken, and anything else gives the default 8790. "+8080" and "08080" both
    // read as 8080, while 65536, one past the 16-bit range, must not wrap round to 0.
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases{
        {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"65535", 65535}, {"65536", 8790}, {"0", 8790},
        {"", 8790},     {" 8080", 8790}, {"8080 ", 8790}, {"-1", 8790},     {"80a", 8790},   {"++80", 8790},
        {"+", 8790},    {std::nullopt, 8790},
    };
    for (const auto& [value, expected] : cases) {
        MapEnvironment env;
        if (value) {
            ASSERT_TRUE(env.set("MIRROWDALE_PORT", *value));
        }
        EXPECT_EQ(server_port(env), expected) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace mirrowdale::shell_logic
