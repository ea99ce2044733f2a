/*
 * Runs real programs to pin down how run() and spawn() treat exit status, captured output,
 * timeouts, inherited state and failed starts. Most cases build their options with sh(), go
 * through run_ok() and inspect the RunResult; the last ones hold a Child and drive it directly.
 * Where the fate of a grandchild matters, the shell writes its pid to a file that read_pid()
 * polls.
 */
#include "util/subprocess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace mirrowdale::util {
namespace {

using namespace std::chrono_literals;
using mirrowdale::testing::TempDir;

RunOptions sh(std::string script) {
    RunOptions o;
    o.spawn.argv = {"/bin/sh", "-c", std::move(script)};
    return o;
}

// A failed run is recorded as a test failure, but the caller goes on with an empty result and may
// read its fields unchecked.
RunResult run_ok(const RunOptions& o) {
    auto r = run(o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
}

// True once `pid` has ended: gone, or a zombie waiting for whoever inherited it.
bool ended(pid_t pid) {
    // Up to 200 looks 10 ms apart give a killed process about two seconds to disappear.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain blanks or ')', so the search starts from the right. In "7 (sh) Z 1" the last ')'
        // is at index 5 and the state at index 7.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t read_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        // The shell creates the file before echo writes to it, so a missing or still empty file
        // only means another try.
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    // Callers must rule out 0 before they use kill(), where it addresses the caller's own process
    // group.
    return 0;
}

TEST(Subprocess, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = run_ok(sh(c.script));
        EXPECT_EQ(r.status.code, c.code) << c.script;
        EXPECT_EQ(r.status.signal, c.signal) << c.script;
        EXPECT_FALSE(r.timed_out);
        // An empty optional is unequal to 0, so a shell ended by a signal must not count as a
        // success.
        EXPECT_EQ(r.success(), c.code == 0) << c.script;
    }
}

TEST(Subprocess, CapturesBothStreamsWithinBounds) {
    auto both = run_ok(sh("printf 'to out'; printf 'to err' >&2"));
    EXPECT_EQ(both.out, "to out");
    EXPECT_EQ(both.err, "to err");
    EXPECT_FALSE(both.out_truncated || both.err_truncated);

    // Far more output than the bound: the excess is read and dropped, so the child still ends well.
    auto big = sh("head -c 3000000 /dev/zero; head -c 1000 /dev/zero >&2; echo done >&2");
    big.max_stdout_bytes = 1000;
    big.max_stderr_bytes = 1000;
    auto r = run_ok(big);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, std::string(1000, '\0'));
    EXPECT_TRUE(r.out_truncated);
    // This stream received 1000 zero bytes and "done\n", 1005 in all, so five bytes over the bound
    // are enough to set the flag.
    EXPECT_EQ(r.err.size(), 1000u);
    EXPECT_TRUE(r.err_truncated);

    // Output that fills the bound exactly is complete and must not be flagged.
    auto exact = sh("printf 12345");
    exact.max_stdout_bytes = 5;
    auto e = run_ok(exact);
    EXPECT_EQ(e.out, "12345");
    EXPECT_FALSE(e.out_truncated);
}

TEST(Subprocess, TimeoutKillsTheWholeGroup) {
    TempDir dir;
    // $! is the pid of the background sleep, a grandchild of the test; the second sleep keeps the
    // shell itself alive past the timeout.
    auto o = sh("sleep 30 & echo $! > '" + (dir / "grandchild").string() + "'; sleep 30");
    o.spawn.own_process_group = true;
    o.timeout = 300ms;
    auto r = run_ok(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status.signal, SIGKILL);
    EXPECT_FALSE(r.success());
    pid_t grandchild = read_pid(dir / "grandchild");
    ASSERT_GT(grandchild, 0);
    // The grandchild is not a child of the test, so waitpid() cannot be used on it and /proc has
    // to answer.
    EXPECT_TRUE(ended(grandchild));
}

// Without a group of its own only the child is killed; a grandchild holding the pipes open does not
// keep the caller waiting.
TEST(Subprocess, TimeoutWithoutGroupKillsOnlyTheChild) {
    TempDir dir;
    auto o = sh("sleep 30 & echo $! > '" + (dir / "grandchild").string() + "'; echo started; sleep 30");
    o.timeout = 300ms;
    auto r = run_ok(o);
    EXPECT_TRUE(r.timed_out);
    // What the child wrote before the deadline is kept even though the run timed out.
    EXPECT_EQ(r.out, "started\n");
    pid_t grandchild = read_pid(dir / "grandchild");
    ASSERT_GT(grandchild, 0);
    // Signal 0 only asks whether the process exists. The sleep must have survived, and the test
    // then kills it so that it does not linger.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    ::kill(grandchild, SIGKILL);
}

TEST(Subprocess, ChildSeesNullStdinOurEnvChangesAndItsFolder) {
    TempDir dir;
    ::setenv("MIRROWDALE_TEST_DROP", "x", 1);
    // cat ends at once only because stdin is at its end, and readlink then names the device. The
    // form ${NAME-unset} prints "unset" for an absent variable but nothing for an empty one, so it
    // proves the removal.
    auto o = sh("cat; readlink /proc/self/fd/0; echo \"$ADDED|${MIRROWDALE_TEST_DROP-unset}|$HOME\"; pwd");
    o.spawn.env_set = {{"ADDED", "yes"}, {"HOME", "/elsewhere"}};
    o.spawn.env_remove = {"MIRROWDALE_TEST_DROP"};
    o.spawn.working_dir = dir.path();
    auto r = run_ok(o);
    ::unsetenv("MIRROWDALE_TEST_DROP");
    // The expected folder is made canonical because the temporary path may lead through a symbolic
    // link, which pwd in the new process can show resolved.
    EXPECT_EQ(r.out, "/dev/null\nyes|unset|/elsewhere\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Subprocess, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(stray, 3);
    ::signal(SIGPIPE, SIG_IGN);
    // Ignored signals stay ignored across exec. Without a reset in the child, SIGPIPE, number 13,
    // would set bit 12 and the mask would end in 1000.
    auto r = run_ok(sh("[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked; grep SigIgn /proc/self/status"));
    ::signal(SIGPIPE, SIG_DFL);
    ::close(stray);
    EXPECT_EQ(r.out, "SigIgn:\t0000000000000000\n");
}

TEST(Subprocess, ProgramsOnPathAndStartFailures) {
    RunOptions echo;
    echo.spawn.argv = {"echo", "found on PATH"};
    EXPECT_EQ(run_ok(echo).out, "found on PATH\n");

    RunOptions missing;
    missing.spawn.argv = {"mirrowdale-no-such-program"};
    auto m = run(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Failed to start mirrowdale-no-such-program: program not found");

    TempDir dir;
    auto text = dir / "notes.txt";
    { std::ofstream(text) << "not a program\n"; }
    ::chmod(text.c_str(), 0644);
    RunOptions not_executable;
    not_executable.spawn.argv = {text.string()};
    auto n = run(not_executable);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Failed to start " + text.string() + ": Permission denied");

    RunOptions bad_dir = sh("true");
    bad_dir.spawn.working_dir = "/no/such/folder";
    auto d = run(bad_dir);
    ASSERT_FALSE(d);
    // The message names the program even though the missing item is the working folder.
    EXPECT_EQ(d.error(), "Failed to start /bin/sh: No such file or directory");
    EXPECT_FALSE(run(RunOptions{}));
}

TEST(Subprocess, LongRunningChildHandle) {
    SpawnOptions o;
    // exec turns the shell into the sleep under the same pid, so the handle keeps watching the
    // process that matters.
    o.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
    o.own_process_group = true;
    o.stdout_mode = Output::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->pgid(), child->pid());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());

    int out = child->take_stdout();
    ASSERT_GE(out, 0);
    char buf[16] = {};
    // The read blocks until the six bytes of "ready\n" arrive; the zeroed rest of the buffer
    // terminates the string.
    EXPECT_EQ(::read(out, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "ready\n");
    ::close(out);

    // An empty result means the child is still running, not that waiting failed.
    EXPECT_FALSE(child->wait_for(50ms));
    EXPECT_FALSE(child->try_wait());
    child->kill_group();
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);  // asking again answers the same
}

TEST(Subprocess, DroppedHandleKillsAndReaps) {
    pid_t pid;
    {
        SpawnOptions o;
        o.argv = {"sleep", "30"};
        auto child = spawn(o);
        ASSERT_TRUE(child);
        pid = child->pid();
        Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped: no zombie left
    EXPECT_EQ(errno, ECHILD);
}

// The child is tied to the thread that started it: when that thread ends, the child is killed.
TEST(Subprocess, ChildDiesWithTheThreadThatStartedIt) {
    std::optional<Child> child;
    std::thread starter([&] {
        SpawnOptions o;
        o.argv = {"sleep", "30"};
        auto started = spawn(o);
        // The handle has to outlive the thread. Destroyed inside it, the handle would kill the
        // child itself, and the test would show nothing about the thread's end.
        if (started) child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child);
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace mirrowdale::util
