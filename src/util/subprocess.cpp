/*
 * Starts child processes with fork and execve, waits for them and captures their output. spawn
 * prepares the argument and environment arrays and opens the pipes, forks, and then reads an error
 * pipe that tells a failed start from a good one before it hands back a Child. The Child owns the
 * pid, the pidfd and the pipe ends, and its mutex keeps signalling and reaping apart. run builds
 * on spawn: it alternates between checking the child and pumping its output through Collector
 * until the child ends or the deadline passes. NoNewPrivileges sets a thread-local flag that spawn
 * reads.
 */
#include "util/subprocess.hpp"
#include "util/child_privileges.hpp"
#include "util/errno_text.hpp"
#include "util/try.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace mirrowdale::util {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child itself has ended, its output is read on for at most this long: a grandchild
// outside its group may hold the pipes open for good.
constexpr milliseconds kDrainGrace{250};

// Called through syscall(2): this glibc's <sys/pidfd.h> declares them without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Resetting to -1 makes a second call harmless, so a number the kernel has since given to another
// file is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor to 3 or above so that setting up 0-2 in the child cannot overwrite it (our
// own 0-2 may be closed, so a new descriptor can come out as 0).
int above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up and makes it close-on-exec. On
    // failure the old one is still closed and -1 goes back, so the caller has nothing left to
    // close.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Fills one field and leaves the other empty: exit(3) gives code 3, a SIGKILL gives signal 9.
// success() compares code with 0, so a child ended by a signal does not count as successful.
ExitStatus decode(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
    return s;
}

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls run.
struct Prepared {
    std::string program;
    // Owns the text that envp points into. Moving a Prepared keeps those pointers good, since the
    // vector hands over its array of strings; a copy would still point at the strings of the
    // source.
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Inherited entries go first, without the names that env_set or env_remove mentions; the env_set
// pairs follow. Removal wins: a name in both lists ends up absent.
std::vector<std::string> child_environment(const SpawnOptions& o) {
    std::vector<std::string> env;
    auto replaced = [&](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        return std::find(o.env_remove.begin(), o.env_remove.end(), name) != o.env_remove.end() ||
               std::any_of(o.env_set.begin(), o.env_set.end(), [&](const auto& kv) { return kv.first == name; });
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!replaced(*e)) env.emplace_back(*e);
    }
    for (const auto& [name, value] : o.env_set) {
        if (std::find(o.env_remove.begin(), o.env_remove.end(), name) == o.env_remove.end()) {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

// Looks the name up in the child's PATH, not ours, so a PATH in env_set decides. A name with a '/'
// goes back unchecked: execve resolves it after the change to working_dir, and a missing file is
// reported through the error pipe.
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    std::size_t start = 0;
    // The bound is <= so that an empty last folder counts too: with "/bin:" start becomes 5, equal
    // to the size, and the empty folder is tried as ".".
    while (start <= path.size()) {
        std::size_t end = std::min(path.find(':', start), path.size());
        std::string folder = path.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<Prepared, std::string> prepare(const SpawnOptions& o) {
    if (o.argv.empty()) return std::unexpected(std::string("Failed to start a process: no program given"));
    Prepared p;
    p.env_storage = child_environment(o);
    auto program = find_program(o.argv[0], p.env_storage);
    if (!program) return std::unexpected(fmt::format("Failed to start {}: program not found", o.argv[0]));
    p.program = *program;
    for (const auto& a : o.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    for (auto& e : p.env_storage) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
}

// Descriptors the child's 0, 1 and 2 come from, and the pipe ends the parent keeps.
struct Stdio {
    // -1 marks an end that is not open. The destructor runs when spawn returns, so it also closes
    // the parent's copies of the child's ends; while those stayed open, reading the output pipes
    // would not reach end of file.
    int in = -1, in_parent = -1;
    int out_child = -1, out_parent = -1;
    int err_child = -1, err_parent = -1;
    int exec_error_read = -1, exec_error_write = -1;

    ~Stdio() {
        for (int* fd : {&in, &in_parent, &out_child, &out_parent, &err_child, &err_parent, &exec_error_read, &exec_error_write}) close_fd(*fd);
    }
};

std::expected<void, std::string> open_stream(Output mode, int& child_end, int& parent_end) {
    // Both ends stay -1, which tells become_child to leave this descriptor as inherited.
    if (mode == Output::Inherit) return {};
    if (mode == Output::Null) {
        child_end = above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (child_end < 0) return std::unexpected(fmt::format("Failed to open /dev/null: {}", errno_text(errno)));
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    parent_end = above_stdio(fds[0]);
    child_end = above_stdio(fds[1]);
    if (parent_end < 0 || child_end < 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    return {};
}

std::expected<void, std::string> open_input(const SpawnOptions& o, Stdio& s) {
    if (!o.stdin_pipe) {
        s.in = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (s.in < 0) return std::unexpected(fmt::format("Failed to open /dev/null: {}", errno_text(errno)));
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    s.in = above_stdio(fds[0]);
    s.in_parent = above_stdio(fds[1]);
    if (s.in < 0 || s.in_parent < 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    return {};
}

std::expected<void, std::string> open_stdio(const SpawnOptions& o, Stdio& s) {
    if (auto ok = open_input(o, s); !ok) return ok;
    if (auto ok = open_stream(o.stdout_mode, s.out_child, s.out_parent); !ok) return ok;
    if (auto ok = open_stream(o.stderr_mode, s.err_child, s.err_parent); !ok) return ok;
    // Close-on-exec pipe for start errors: a successful execve closes the child's writing end, so
    // the parent reads end of file; a failed step writes its errno first.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    s.exec_error_read = above_stdio(fds[0]);
    s.exec_error_write = above_stdio(fds[1]);
    if (s.exec_error_read < 0 || s.exec_error_write < 0) return std::unexpected(fmt::format("Failed to create a pipe: {}", errno_text(errno)));
    return {};
}

// Runs in the forked child: only async-signal-safe calls, no allocation, no locks.
[[noreturn]] void become_child(const Prepared& p, const Stdio& s, const SpawnOptions& o, pid_t parent, int max_fd,
                               bool no_new_privileges) {
    auto fail = [&](int err) {
        // An int is far below PIPE_BUF, so the parent gets it whole. _exit skips atexit handlers
        // and stdio buffers, which are copies of the parent's and could otherwise take effect
        // twice.
        ssize_t ignored = ::write(s.exec_error_write, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    };
    // Dispositions set to "ignore" survive exec; a child must not inherit our ignored SIGPIPE.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaction(sig, &dfl, nullptr);
    // The signal mask survives execve as well, so signals blocked in the calling thread would stay
    // blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (o.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    // The check comes after PR_SET_PDEATHSIG: had the parent died before that call, no death
    // signal would come, but getppid would then already name another process.
    if (::getppid() != parent) ::_exit(127);  // the parent already went away

    // The sources are all 3 or above, so no dup2 overwrites one still needed, and each copy on 0-2
    // comes without the close-on-exec flag and survives execve.
    if (::dup2(s.in, 0) < 0) fail(errno);
    if (s.out_child >= 0 && ::dup2(s.out_child, 1) < 0) fail(errno);
    if (s.err_child >= 0 && ::dup2(s.err_child, 2) < 0) fail(errno);
    if (o.working_dir && ::chdir(o.working_dir->c_str()) != 0) fail(errno);
    // Every other descriptor closes at exec, whatever flags its owner gave it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback when close_range fails, for example on a kernel without it. On a number that is
        // not open fcntl just fails, which does not matter here.
        for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    fail(errno);
    ::_exit(127);
}

}  // namespace

Child::Child(pid_t pid, bool own_group, int pidfd, int out, int err, int in)
    : pid_(pid), own_group_(own_group), pidfd_(pidfd), out_(out), err_(err), in_(in) {}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; afterwards
        // this handle could no longer reach it.
        release();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        in_ = std::exchange(other.in_, -1);
        mutex_ = std::move(other.mutex_);
        // The moved-from handle gets a mutex of its own, because its methods still lock it before
        // they see that pid_ is -1.
        other.mutex_ = std::make_unique<std::mutex>();
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0 && !status_) {
        // Both calls take the mutex themselves, so it must not be held here: std::mutex is not
        // recursive.
        kill_group();
        wait();
    }
    close_fd(pidfd_);
    close_fd(out_);
    close_fd(err_);
    close_fd(in_);
    pid_ = -1;
}

std::optional<pid_t> Child::pgid() const {
    if (!own_group_) return std::nullopt;
    return pid_;
}

void Child::kill_group() {
    // The lock keeps try_wait from reaping the child between the status check and the signal,
    // after which the pid could belong to another process.
    std::lock_guard lock(*mutex_);
    if (pid_ <= 0) return;
    if (own_group_) {
        // The group may outlive its leader; its id stays reserved while any member is left.
        ::kill(-pid_, SIGKILL);
    } else if (!status_) {
        // Not reaped yet, so the pid still names our child.
        if (pidfd_ < 0 || pidfd_kill(pidfd_) != 0) ::kill(pid_, SIGKILL);
    }
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(*mutex_);
    // waitpid reports a child's end only once, so the decoded status is kept and later calls
    // answer from it.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode(wstatus);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(milliseconds limit) {
    auto deadline = SteadyClock::now() + limit;
    while (true) {
        if (auto s = try_wait()) return s;
        // The cast rounds down, so poll gets one more: with 4.7 ms left it waits 5 ms rather than
        // 4 and does not wake just short of the deadline. The cap keeps the value within int.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
        if (left <= milliseconds::zero()) return std::nullopt;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 1 << 30)));
        } else {
            std::this_thread::sleep_for(std::min(left, milliseconds{10}));
        }
    }
}

ExitStatus Child::wait() {
    while (true) {
        // 1 << 30 ms is about 12 days; a child that runs longer just starts another round.
        if (auto s = wait_for(milliseconds{1 << 30})) return *s;
    }
}

int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
int Child::take_stdin() { return std::exchange(in_, -1); }

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
    TRY(prepared, prepare(options));
    Stdio stdio;
    if (auto ok = open_stdio(options, stdio); !ok) {
        return std::unexpected(fmt::format("Failed to start {}: {}", options.argv[0], ok.error()));
    }
    long open_max = ::sysconf(_SC_OPEN_MAX);
    int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    pid_t parent = ::getpid();

    const bool no_new_privileges = NoNewPrivileges::active();
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(fmt::format("Failed to start {}: {}", options.argv[0], errno_text(errno)));
    if (pid == 0) become_child(prepared, stdio, options, parent, max_fd, no_new_privileges);

    // Also set here, so that the group exists before anyone tries to kill it.
    if (options.own_process_group) ::setpgid(pid, pid);
    // Our copy of the writing end has to go first, or the read below would not see end of file
    // after a successful execve and would hang.
    close_fd(stdio.exec_error_write);
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(stdio.exec_error_read, &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    // The child has not been reaped yet, so the pid still names it even if it has ended.
    int pidfd = open_pidfd(pid);
    Child child(pid, options.own_process_group, pidfd, std::exchange(stdio.out_parent, -1),
                std::exchange(stdio.err_parent, -1), std::exchange(stdio.in_parent, -1));
    if (n > 0) {
        child.wait();  // it has already exited with 127
        return std::unexpected(fmt::format("Failed to start {}: {}", options.argv[0], errno_text(exec_errno)));
    }
    return child;
}

namespace {

// Reads a child's two output pipes into bounded buffers.
class Collector {
public:
    // Keeps pointers into the RunResult, so that object must stay in place while pump is called.
    Collector(int out, int err, const RunOptions& o, RunResult& r)
        : streams_{Stream{out, o.max_stdout_bytes, &r.out, &r.out_truncated},
                   Stream{err, o.max_stderr_bytes, &r.err, &r.err_truncated}} {}
    ~Collector() {
        for (auto& s : streams_) close_fd(s.fd);
    }

    bool open() const { return streams_[0].fd >= 0 || streams_[1].fd >= 0; }

    // Waits up to `limit` (or until `wake_fd` is readable) and reads what has arrived.
    void pump(milliseconds limit, int wake_fd) {
        pollfd fds[3];
        nfds_t n = 0;
        Stream* owners[3] = {nullptr, nullptr, nullptr};
        for (auto& s : streams_) {
            if (s.fd < 0) continue;
            owners[n] = &s;
            fds[n++] = {s.fd, POLLIN, 0};
        }
        if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
        int timeout = static_cast<int>(std::clamp<milliseconds::rep>(limit.count(), 0, 1 << 30));
        if (::poll(fds, n, timeout) <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            // POLLHUP and POLLERR count as well: a pipe whose writers are gone may report only
            // POLLHUP, and the read then finds end of file and closes the stream.
            if (owners[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(*owners[i]);
        }
    }

private:
    struct Stream {
        int fd;
        std::size_t limit;
        std::string* data;
        bool* truncated;
    };

    static void read_some(Stream& s) {
        char buf[65536];
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            close_fd(s.fd);
            return;
        }
        // Bytes past the limit are read and dropped, so the child does not stall on a full pipe.
        // With a limit of 100, 90 bytes held and 30 arriving, room is 10: 10 are appended and the
        // stream is marked truncated.
        std::size_t room = s.limit - std::min(s.limit, s.data->size());
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        s.data->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
    }

    Stream streams_[2];
};

}  // namespace

std::expected<RunResult, std::string> run(const RunOptions& options) {
    SpawnOptions spawn_options = options.spawn;
    spawn_options.stdout_mode = Output::Pipe;
    spawn_options.stderr_mode = Output::Pipe;
    TRY(child, spawn(spawn_options));

    RunResult result;
    Collector collector(child.take_stdout(), child.take_stderr(), options, result);
    const auto deadline = options.timeout ? std::optional(SteadyClock::now() + *options.timeout) : std::nullopt;
    // Rounds up, so that a remaining 0.4 ms becomes a 1 ms poll instead of a run of zero-length
    // ones.
    auto until = [](SteadyClock::time_point t) { return std::chrono::ceil<milliseconds>(t - SteadyClock::now()); };

    std::optional<ExitStatus> status;
    // The child is checked before the deadline, so one that ended just in time is not reported as
    // timed out.
    while (!(status = child.try_wait())) {
        if (deadline && SteadyClock::now() >= *deadline) {
            result.timed_out = true;
            child.kill_group();
            status = child.wait();
            break;
        }
        // Without a pidfd the loop wakes every 50 ms to look at the child.
        auto wait = deadline ? until(*deadline) : milliseconds{1 << 30};
        collector.pump(child.exit_fd() >= 0 ? wait : std::min(wait, milliseconds{50}), child.exit_fd());
    }
    result.status = *status;
    const auto drain_end = SteadyClock::now() + kDrainGrace;
    while (collector.open() && SteadyClock::now() < drain_end) collector.pump(until(drain_end), -1);
    return result;
}

namespace {
// Per thread, so a scope on one thread does not affect children that others start.
thread_local bool children_without_new_privileges = false;
}  // namespace

// Remembering the earlier value lets scopes nest: an inner one restores true, and the outermost
// goes back to false.
NoNewPrivileges::NoNewPrivileges() : previous_(children_without_new_privileges) {
    children_without_new_privileges = true;
}
NoNewPrivileges::~NoNewPrivileges() { children_without_new_privileges = previous_; }
bool NoNewPrivileges::active() { return children_without_new_privileges; }

}  // namespace mirrowdale::util
