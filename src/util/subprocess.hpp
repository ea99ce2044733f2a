#pragma once
// The one way the system starts child processes (ffmpeg, ffprobe, add-ons, helpers, desktop tools).
// Every child gets an argument vector (no shell), standard input from /dev/null (or a pipe where
// asked, for tools that read what we hand them), no descriptors of
// ours beyond 0-2, default signal handling, and SIGKILL when the thread that started it ends (so
// start long-lived children from threads that live as long as they should, such as the runtime's
// or the blocking pool's).  `run` waits for a child with a time limit and bounded output capture;
// `spawn` hands back a handle for children that stay up (add-on sidecars).  Both block: async code
// calls them through util::blocking.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirrowdale::util {

enum class Output {
    Null,     // /dev/null
    Inherit,  // our own stdout or stderr
    Pipe,     // a pipe whose reading end the caller receives
};

struct SpawnOptions {
    // argv[0] names the program: a path when it holds a '/', else looked up in the child's PATH.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env_set;  // added, or replacing our value
    std::vector<std::string> env_remove;
    // The child leads a new process group, so that killing the group also ends its own children.
    bool own_process_group = false;
    Output stdout_mode = Output::Null;
    Output stderr_mode = Output::Null;
    // Standard input from a pipe whose writing end the caller takes with take_stdin().
    bool stdin_pipe = false;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
};

// A started child.  Move-only; destroying a handle whose child still runs kills its group and reaps
// it, so no child outlives its handle and none is left a zombie.  Its members may be called from
// several threads.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The process group it leads, when it was started with one.
    std::optional<pid_t> pgid() const;
    // A descriptor that turns readable once the child has ended (for poll or an async wait);
    // -1 when the kernel offers none.  It stays owned by the handle.
    int exit_fd() const { return pidfd_; }

    // SIGKILL to the whole group, or to the child alone when it has no group of its own.
    void kill_group();
    // Reaps the child if it has ended; nullopt while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits up to `limit` for the child to end; nullopt if it is still running then.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    ExitStatus wait();

    // The reading ends of Output::Pipe streams; the caller owns what it takes (-1 when none).
    int take_stdout();
    int take_stderr();
    // The writing end of a stdin pipe; the caller owns it and closes it to signal the end.
    int take_stdin();

private:
    friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
    Child(pid_t pid, bool own_group, int pidfd, int out, int err, int in = -1);
    void release();

    pid_t pid_ = -1;
    bool own_group_ = false;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    int in_ = -1;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    std::optional<ExitStatus> status_;
};

// Starts a child; the error says why it could not start (a missing program among them).
std::expected<Child, std::string> spawn(const SpawnOptions& options);

struct RunOptions {
    SpawnOptions spawn;  // its stdout_mode and stderr_mode are ignored: both are captured
    std::size_t max_stdout_bytes = 1 << 20;
    std::size_t max_stderr_bytes = 1 << 20;
    // After this the child (its whole group, when it has one) is killed with SIGKILL.
    std::optional<std::chrono::milliseconds> timeout;
};

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool out_truncated = false;  // output past the bound was read and thrown away
    bool err_truncated = false;
    bool timed_out = false;
    bool success() const { return status.success() && !timed_out; }
};

// Runs a child to its end (or its time limit) and collects its output.
std::expected<RunResult, std::string> run(const RunOptions& options);

}  // namespace mirrowdale::util
