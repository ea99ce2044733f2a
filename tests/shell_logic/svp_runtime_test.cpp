// The frame interpolation paths: what every later child is told, and how our files under a
// shared folder are written without following what someone else left there.

#include "shell_logic/svp_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace mirrowdale::shell_logic {
namespace {

using mirrowdale::testing::TempDir;
using Vars = std::map<std::string, std::string>;

using mirrowdale::testing::read_file;

// Only the uid varies between tests. The snapshot root is fixed at /tmp/snaps, which the export
// test expects back in MIRROWDALE_SVP_SNAPSHOT_ROOT.
SvpRuntime runtime_for(uid_t uid) {
    return build_svp_runtime_paths(std::make_shared<SvpSnapshotStore>("/tmp/snaps"), uid);
}

TEST(SvpRuntime, PathsArePerUserUnderTmpAndTheRootFollowsTmpdir) {
    auto rt = runtime_for(1000);
    EXPECT_EQ(rt.filter_file, "/tmp/mirrowdale-svp-filter-1000");
    EXPECT_EQ(rt.script_file, "/tmp/mirrowdale-svp-script-1000");
    EXPECT_EQ(rt.mpv_control_path, "/tmp/mirrowdale-mpv-control-1000");
    EXPECT_EQ(svp_snapshot_root(MapEnvironment(), 42, "u"), "/tmp/mirrowdale-svp-snapshots-42-u");
    EXPECT_EQ(svp_snapshot_root(MapEnvironment(Vars{{"TMPDIR", "/var/t"}}), 42, "u"), "/var/t/mirrowdale-svp-snapshots-42-u");
    // An empty TMPDIR counts as set, so it does not fall back to /tmp as an absent one does, and
    // the resulting root is a relative path.
    EXPECT_EQ(svp_snapshot_root(MapEnvironment(Vars{{"TMPDIR", ""}}), 42, "u"), "mirrowdale-svp-snapshots-42-u");
    // Copies share the lock and the store.
    auto copy = rt;
    EXPECT_EQ(copy.transition_lock, rt.transition_lock);
    EXPECT_EQ(copy.snapshots, rt.snapshots);
}

TEST(SvpRuntime, ExportedVariables) {
    // vars is the environment before the export; the two optionals are what must be there
    // afterwards, with nullopt meaning that the variable must be absent.
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> upstream;
        std::optional<std::string> plugin_path;
    };
    // Only the exact value "1" turns the upstream on; "true" and "1 " do not. The plugin folder
    // goes in front of an existing GST_PLUGIN_PATH, so "p" becomes "<folder>:p" and an empty value
    // leaves a trailing colon. An empty HOME falls back to the account home passed in. A HOME
    // containing a colon would split into two list entries, so there the old value stays as it
    // was.
    const std::vector<Case> cases{
        {{{"MIRROWDALE_ENABLE_NATIVE_SVP", "1"}, {"HOME", "/home/u"}}, "/tmp/mirrowdale-mpv-control-4242",
         "/home/u/.local/lib/mirrowdale"},
        {{{"MIRROWDALE_ENABLE_NATIVE_SVP", "true"}, {"HOME", "/home/u"}, {"GST_PLUGIN_PATH", "p"}}, std::nullopt,
         "/home/u/.local/lib/mirrowdale:p"},
        {{{"MIRROWDALE_ENABLE_NATIVE_SVP", "1 "}, {"HOME", "/home/u"}, {"GST_PLUGIN_PATH", ""}}, std::nullopt,
         "/home/u/.local/lib/mirrowdale:"},
        // An upstream inherited from the parent is removed.
        {{{"MIRROWDALE_MPV_CONTROL_UPSTREAM", "/elsewhere"}, {"HOME", ""}}, std::nullopt,
         "/home/account/.local/lib/mirrowdale"},
        {{{"HOME", "/home/a:b"}, {"GST_PLUGIN_PATH", "p"}}, std::nullopt, "p"},
    };
    for (const auto& c : cases) {
        // The export writes into the environment it is given, so each case starts from a fresh
        // one.
        MapEnvironment env(c.vars);
        ASSERT_TRUE(export_svp_environment(runtime_for(4242), env, "/home/account", 4242));
        EXPECT_EQ(env.get("MIRROWDALE_SVP_SNAPSHOT_ROOT"), "/tmp/snaps");
        EXPECT_EQ(env.get("WEBKIT_GST_VIDEO_FILTER_FILE"), "/tmp/mirrowdale-svp-filter-4242");
        EXPECT_EQ(env.get("MIRROWDALE_VS_SCRIPT_FILE"), "/tmp/mirrowdale-svp-script-4242");
        EXPECT_EQ(env.get("MIRROWDALE_MPV_CONTROL_UPSTREAM"), c.upstream);
        EXPECT_EQ(env.get("GST_PLUGIN_PATH"), c.plugin_path);
    }
}

TEST(SvpRuntime, StaleFilesOfOursAreRemovedButALinkIsNotFollowed) {
    TempDir dir;
    const uid_t me = ::geteuid();
    { std::ofstream(dir / "stale") << "old"; }
    { std::ofstream(dir / "target") << "precious"; }
    std::filesystem::create_symlink(dir / "target", dir / "link");
    remove_own_runtime_file(dir / "stale", me);
    remove_own_runtime_file(dir / "link", me);
    // A path that does not exist must be tolerated; the call only has to return.
    remove_own_runtime_file(dir / "missing", me);
    EXPECT_FALSE(std::filesystem::exists(dir / "stale"));
    // is_symlink looks at the link itself, whereas exists would follow it to the target, which is
    // still there.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "target"), "precious");
    // Another user's entry stays.
    { std::ofstream(dir / "theirs") << "x"; }
    // The file really belongs to this process, so passing the next uid makes it look foreign
    // without needing root to change its owner.
    remove_own_runtime_file(dir / "theirs", me + 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "theirs"));
}

TEST(SvpRuntime, RuntimeFilesArePrivateAndNeverWrittenThroughALink) {
    TempDir dir;
    const uid_t me = ::geteuid();
    const auto file = dir / "mirrowdale-svp-filter";
    ASSERT_TRUE(write_runtime_file(file, "first", me));
    // A second write replaces the whole content of a file that is already ours.
    ASSERT_TRUE(write_runtime_file(file, "second", me));
    EXPECT_EQ(read_file(file), "second");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    { std::ofstream(dir / "victim") << "precious"; }
    std::filesystem::create_symlink(dir / "victim", dir / "planted");
    // The link is owned by the uid passed in, so the refusal comes from its type and not from its
    // owner.
    auto through_link = write_runtime_file(dir / "planted", "evil", me);
    ASSERT_FALSE(through_link);
    EXPECT_NE(through_link.error().find("not a file"), std::string::npos);
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    // A refused write leaves the link in place, unlike remove_own_runtime_file, which deletes the
    // link itself.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "planted"));

    auto foreign = write_runtime_file(file, "x", me + 1);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("another user"), std::string::npos);
    EXPECT_EQ(read_file(file), "second");
    // No temporary file is left behind by a refusal or a success.
    std::size_t entries = 0;
    // The three entries are the filter file, the victim and the planted link; a leftover temporary
    // file in this folder would make four.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace mirrowdale::shell_logic
