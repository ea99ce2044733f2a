/*
 * Checks write_file_atomic on a real file system: the content and permission bits it leaves, what
 * survives a failed write, and what is found after the writer is killed. Each test works in its
 * own TempDir and reads the result back from disk. The umask, the file-size limit and the SIGXFSZ
 * action belong to the whole process, so a test that changes one resets it before it ends.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::util {
namespace {

namespace fs = std::filesystem;
using mirrowdale::testing::TempDir;

using mirrowdale::testing::read_file;

// The mask 07777 drops the file-type bits, so the result compares directly with an octal mode.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Leftover
// temporary files show up here too, dot names included.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for one test and puts the old one back.
struct UmaskScope {
    // umask returns the previous mask as it sets the new one, so one call does both.
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

TEST(AtomicFile, CreatesAndReplacesKeepingMode) {
    TempDir dir;
    UmaskScope mask(022);
    auto target = dir / "sub" / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(mode_of(target), 0644u);

    ::chmod(target.c_str(), 0640);
    // 0640 differs from the 0644 a new file gets here, so the check below passes only if the
    // replacement takes over the target's mode.
    ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}"));
    EXPECT_EQ(read_file(target), "{\"a\":1}");
    EXPECT_EQ(mode_of(target), 0640u);
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(dir / "sub"), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, CredentialsAre0600InA0700Folder) {
    TempDir dir;
    // A zero umask clears no bits, so 0600 and 0700 must come from the credentials option itself.
    UmaskScope mask(0);
    auto fresh = dir / "new" / ".credentials" / "jwt-signing-secret";
    ASSERT_TRUE(write_file_atomic(fresh, "secret", {.credentials = true}));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);

    auto loose_folder = dir / "loose";
    fs::create_directory(loose_folder);
    ::chmod(loose_folder.c_str(), 0755);
    auto loose = loose_folder / "secret";
    { std::ofstream(loose) << "old"; }
    ::chmod(loose.c_str(), 0644);
    // File and folder both start out readable by others. This write tightens both, where a plain
    // one keeps the file's mode.
    ASSERT_TRUE(write_file_atomic(loose, "new", {.credentials = true}));
    EXPECT_EQ(read_file(loose), "new");
    EXPECT_EQ(mode_of(loose), 0600u);
    EXPECT_EQ(mode_of(loose_folder), 0700u);
}

TEST(AtomicFile, FailureLeavesOldContentAndNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "data.json";
    ASSERT_TRUE(write_file_atomic(target, "old content"));

    // A write cut short by the file-size limit (which binds root too).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, because an unprivileged process cannot raise a hard limit
    // again. With SIGXFSZ ignored, writing past 4096 bytes gives an error instead of ending the
    // process.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto cut = write_file_atomic(target, std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    // Checked only after the limit and the signal are reset, since a failed ASSERT returns from
    // the test at once.
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().find("Failed to write"), std::string::npos) << cut.error();
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.json"});

    // A rename that cannot replace the target: a non-empty folder stands in its place.
    fs::create_directories(dir / "taken" / "child");
    auto blocked = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("Failed to replace"), std::string::npos) << blocked.error();
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "child"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data.json", "taken"}));

    // A parent that is a file cannot become a folder.
    auto no_folder = write_file_atomic(dir / "data.json" / "inner", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(read_file(target), "old content");
}

// A writer killed at any moment leaves the old or the new content in full, never a mixture.
TEST(AtomicFile, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    auto target = dir / "library.json";
    const std::string a(64 * 1024, 'a');
    const std::string b(160 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(target, a));
    // The wait before the kill grows from 2 ms in round 0 to 18.5 ms in round 11, so the kill
    // lands at different points of the writing.
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                // Even turns write b and odd turns a, so the first write already changes the
                // content. _exit skips the exit handlers inherited from the parent.
                if (!write_file_atomic(target, i % 2 ? a : b)) ::_exit(3);
            }
        }
        ::usleep(2000 + round * 1500);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own";
        std::string seen = read_file(target);
        EXPECT_TRUE(seen == a || seen == b) << "round " << round << ": " << seen.size() << " bytes";
    }
    // A killed writer may leave its temporary file behind, never a different target.
    for (const auto& name : entries(dir.path())) {
        EXPECT_TRUE(name == "library.json" || name.starts_with(".library.json.tmp-")) << name;
    }
}

}  // namespace
}  // namespace mirrowdale::util
