/*
 * Runs the native video helper as a child process and relays traffic between it and the runtime
 * for as long as it lives. run_native_video_helper makes the surface socket, has spawn_helper fork
 * and exec, waits for handshake, answers the start reply, and then loops over controls, helper
 * output and surface packets. Text lines travel over the child's stdin and stdout, while surfaces
 * and their releases use the socket. The Child record is shared by these steps, and its reaped
 * flag decides whether the process id may still be waited on or signalled. Setup must finish in
 * that order, because success is reported only after the helper has answered.
 */
#include "native_video/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/try.hpp"

// POSIX leaves it to the program to declare environ; spawn_helper walks it to build the helper's
// environment.
extern char** environ;

namespace mirrowdale::native_video {

namespace {

constexpr std::string_view kHelperLogTarget = "mirrowdale_lib::native_video::helper_process";

// The text is copied into a string at once, because strerror may reuse its buffer on a later call.
std::string os_error(int err) { return std::strerror(err); }

// sigabbrev_np gives the name without its SIG prefix, which exit_status_text adds back. It answers
// null for a number it has no name for, and that then prints as SIGUNKNOWN.
const char* signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? abbrev : "UNKNOWN";
}

// One spawned process with the program's ends of its pipes. The status field means something only
// once reaped is true, and after that the pid must not be used again, since the system may give
// the number to another process.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;

    // Exited: true with the status; still running: false; an error: the errno.
    std::expected<bool, int> try_wait() {
        // A second waitpid on a reaped child would fail, so the stored result answers every later
        // call.
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r < 0) return std::unexpected(errno);
        if (r == 0) return false;
        reaped = true;
        status = st;
        return true;
    }
    std::expected<void, int> wait() {
        if (reaped) return {};
        int st = 0;
        pid_t r;
        // A signal handler may interrupt the blocking wait, so only EINTR is retried; other errors
        // go back to the caller with the child still marked as not reaped.
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return std::unexpected(errno);
        reaped = true;
        status = st;
        return {};
    }
    void kill_and_reap() {
        // The pid check matters because kill treats 0 and negative numbers as process groups or as
        // all processes, and a failed fork leaves pid at -1.
        if (pid <= 0 || reaped) return;
        ::kill(pid, SIGKILL);
        (void)wait();
    }
    // Ask this only after reaping: the initial status of 0 also decodes as a normal exit with code
    // 0.
    bool clean_exit() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A non-empty error means the launch failed. The child may hold a pid even then, but it has
// already been waited for.
struct SpawnResult {
    Child child;
    std::string error;
};

// fork + the child set-up + exec, with the child's errno coming back over a close-on-exec pipe.
SpawnResult spawn_helper(const HelperLaunch& launch, int helper_end) {
    // The parent keeps in_pipe[1] to write commands and out_pipe[0] to read events; status_pipe
    // carries one int from the child if set-up or exec fails. Each early return closes the pipes
    // opened before it.
    SpawnResult out;
    int in_pipe[2], out_pipe[2], status_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        out.error = os_error(errno);
        return out;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        out.error = os_error(errno);
        ::close(in_pipe[0]), ::close(in_pipe[1]);
        return out;
    }
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        out.error = os_error(errno);
        ::close(in_pipe[0]), ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(out_pipe[1]);
        return out;
    }
    // Everything the child needs is built before the fork: it may not allocate.
    std::vector<std::string> env_text;
    // Inherited copies of the two variables are dropped so that the values appended below are the
    // only ones the helper can find. The equals sign in the comparison keeps longer names with the
    // same beginning.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("MIRROWDALE_NATIVE_DMABUF=") || entry.starts_with("MIRROWDALE_SURFACE_FD=")) continue;
        env_text.emplace_back(entry);
    }
    env_text.emplace_back(launch.force_copy ? "MIRROWDALE_NATIVE_DMABUF=0" : "MIRROWDALE_NATIVE_DMABUF=1");
    env_text.emplace_back("MIRROWDALE_SURFACE_FD=3");
    // These pointers lead into the strings of env_text, so that vector must be complete before
    // they are taken: growing it later could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = launch.helper_path;
    char* argv[] = {path.data(), nullptr};
    // Taken in the parent, because after the fork getpid would name the child.
    // prepare_helper_child compares it with getppid.
    const pid_t launcher = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // Bounds the fallback loop that marks descriptors one by one. A limit of 1024 is used as it
    // is, while an unknown limit or one of 1048576 becomes 65536.
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    pid_t pid = ::fork();
    if (pid < 0) {
        out.error = os_error(errno);
    } else if (pid == 0) {
        int err = 0;
        // Copies made by dup2 do not carry close-on-exec, so they outlive exec while the pipe ends
        // they came from close there.
        if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0) err = errno;
        // The socket may sit on 0 or 1 only if those were closed; the pipes above took them.
        if (err == 0) err = prepare_helper_child(helper_end, launcher);
        // The helper keeps its three standard streams and the surface socket; every other
        // descriptor of ours (the server's connections among them) closes at exec, whatever
        // flags its owner gave it.
        if (err == 0 && ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 4; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // execve returns only on failure, so reaching the next statement means that errno holds
        // the reason.
        if (err == 0) {
            ::execve(argv[0], argv, envp.data());
            err = errno;
        }
        // Reports a set-up or exec failure to the parent. The value is an errno or
        // kLauncherExited, and helper_setup_error_text turns either into words.
        ssize_t ignored = ::write(status_pipe[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(status_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(status_pipe[0]);
        return out;
    }
    // The parent has closed its own write end by now, otherwise this read could never see the end
    // of the pipe. A successful exec closes the child's end and the read returns 0; a failure
    // delivers one whole int.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    out.child.pid = pid;
    out.child.stdin_fd.reset(in_pipe[1]);
    out.child.stdout_fd.reset(out_pipe[0]);
    // A full int means the helper program never ran. The child is then on its way to _exit, so the
    // wait reaps it and leaves no zombie.
    if (n == static_cast<ssize_t>(sizeof(child_errno))) {
        out.error = helper_setup_error_text(child_errno);
        (void)out.child.wait();
    }
    return out;
}

// The first line must be "ready" with a compatible version; the read is bounded in time.
std::expected<void, std::string> handshake(Child& child, BufferedReader& reader, std::chrono::milliseconds limit) {
    // The helper speaks only after being greeted, so hello goes out before the wait for its answer
    // begins.
    TRY_OK(write_helper_command(child.stdin_fd.get(), HelperCommand::hello()));
    pollfd p{reader.fd(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The remaining time is worked out anew on each round, so interrupted polls cannot stretch
        // the limit. The cast drops fractions, so less than one whole millisecond left counts as
        // expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(
                fmt::format("native video helper did not answer the handshake within {} ms", limit.count()));
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(fmt::format("failed to read helper handshake: {}", os_error(errno)));
        // A hang-up also makes poll return a positive count. A helper that died early therefore
        // gets past this point and shows up below as a missing line.
        if (r > 0) break;
    }
    // The handshake line itself may arrive in pieces; each piece is awaited within the same limit.
    TRY(line, read_bounded_line(reader, "helper handshake"));
    if (!line) return std::unexpected(std::string("native video helper exited before handshake"));
    auto event = parse_helper_event_line(*line);
    if (!event) return std::unexpected(fmt::format("invalid helper handshake: {}", event.error()));
    if (event->kind != EventKind::Ready)
        return std::unexpected(fmt::format("unexpected helper handshake event: {}", debug_form(*event)));
    // An event without a version is passed on as version 0, which leaves the verdict to
    // check_protocol_version.
    return check_protocol_version(static_cast<std::uint32_t>(event->u64("protocol_version").value_or(0)));
}

// Gives a failing helper about 100 ms (20 looks, 5 ms apart) to finish dying. Besides the text it
// returns, it has a side effect that callers use: a successful try_wait sets child.reaped and the
// status.
std::string exit_probe(Child& child) {
    for (int i = 0; i < 20; ++i) {
        auto done = child.try_wait();
        if (!done)
            return fmt::format("helper status unavailable: failed to inspect native video helper: {}",
                               os_error(done.error()));
        if (*done) return fmt::format("helper exited with {}", exit_status_text(child.status));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "helper still running";
}

// After Shutdown: end of input, then up to the stop limit for the helper to leave, then SIGKILL.
RuntimeMessage stop_helper(Child& child, std::chrono::milliseconds limit) {
    // Closing the pipe gives the helper end of input, its cue to leave by itself before force is
    // used.
    child.stdin_fd.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto done = child.try_wait();
        if (!done)
            return HelperFailed{fmt::format("failed to wait for native video helper: {}", os_error(done.error()))};
        if (*done) break;
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The child has not been reaped here, so its pid still belongs to it and the signal cannot
        // reach an unrelated process, even if the helper has exited since the last look.
        if (::kill(child.pid, SIGKILL) != 0)
            return HelperFailed{fmt::format("failed to terminate native video helper: {}", os_error(errno))};
        if (auto w = child.wait(); !w)
            return HelperFailed{fmt::format("failed to reap native video helper: {}", os_error(w.error()))};
        return HelperFailed{"native video helper did not stop within 2 seconds"};
    }
    // Reached only when the helper left within the limit. Any exit code other than 0, or death by
    // a signal, is reported as a failure with its status text.
    if (child.clean_exit()) return HelperExited{true};
    return HelperFailed{fmt::format("native video helper exited with {}", exit_status_text(child.status))};
}

}  // namespace

int prepare_helper_child(int surface_fd, pid_t launcher) {
    // Linux ties this signal to the thread that forked, not to the whole process. The launch must
    // therefore run on a thread that stays for the helper's lifetime, as run_native_video_helper
    // does.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return errno;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    // Compared with the launcher's own id, taken before the fork, a launcher that died at any
    // moment before the death signal was armed is caught, not only one that died after the
    // child first looked.
    if (::getppid() != launcher) return kLauncherExited;
    // Soft and hard limits are set together, so an unprivileged helper cannot raise them again;
    // both limits carry over through exec.
    const rlimit files{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
    const rlimit cores{0, 0};
    if (::setrlimit(RLIMIT_CORE, &cores) != 0) return errno;
    if (::dup2(surface_fd, 3) < 0) return errno;
    // The flag is cleared explicitly because dup2 does nothing when surface_fd is already 3, and
    // close-on-exec would then still be set from socketpair.
    int flags = ::fcntl(3, F_GETFD);
    if (flags < 0) return errno;
    if (::fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
    return 0;
}

// kLauncherExited is -1 and errno values are positive, so the two cannot be confused.
std::string helper_setup_error_text(int answer) {
    if (answer == kLauncherExited) return "native video parent exited during helper launch";
    return os_error(answer);
}

// Takes the raw word from waitpid, not an exit code. On Linux a raw 768 decodes to exit status 3,
// and a raw 9 to signal 9.
std::string exit_status_text(int st) {
    if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return fmt::format("signal: {} (SIG{}){}", WTERMSIG(st), signal_name(WTERMSIG(st)),
                           WCOREDUMP(st) ? " (core dumped)" : "");
    return fmt::format("wait status: {}", st);
}

void run_native_video_helper(ReplySender start_reply, HelperControlReceiver controls, RuntimeSender inbox,
                             HelperLaunch launch) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one packet, and the
    // connection still reports when the other side has gone.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        send_reply(start_reply,
                   std::unexpected(fmt::format("failed to create native surface channel: {}", os_error(errno))));
        return;
    }
    UniqueFd program_end(pair[0]);
    UniqueFd helper_end(pair[1]);
    SpawnResult spawned = spawn_helper(launch, helper_end.get());
    if (!spawned.error.empty()) {
        send_reply(start_reply, std::unexpected(fmt::format("failed to spawn native video helper: {}", spawned.error)));
        return;
    }
    Child& child = spawned.child;
    util::log::info(kHelperLogTarget,
                    "[NativeVideo] spawned helper pid={} parent_surface_fd={} inherited_surface_fd={}", child.pid,
                    program_end.get(), helper_end.get());
    // The child has its own copy on descriptor 3. If the program kept this one open, the helper's
    // death would not show as a hang-up on program_end.
    helper_end.reset();

    // The same reader serves the handshake and the loop, so bytes it took in beyond the ready line
    // are still there for the first event.
    BufferedReader reader(child.stdout_fd.get());
    if (auto h = handshake(child, reader, launch.handshake_limit); !h) {
        // The child is gone before the failure is reported, so a caller that tries again does not
        // meet the old helper.
        child.kill_and_reap();
        send_reply(start_reply, std::unexpected(h.error()));
        return;
    }
    send_reply(start_reply, {});
    start_reply.reset();

    auto deliver = [&](RuntimeMessage m) { return inbox.send(std::move(m)).has_value(); };
    // A helper that died took its ends of the pipe and the socket with it: a write or read that
    // fails then is the helper's end, and a crash reads as an unclean exit rather than as a fault
    // of the channel.
    // A read names what it learnt of the helper's state; a write keeps its own words.
    auto end_or_fail = [&](std::string failure, bool with_probe) -> RuntimeMessage {
        // The probe runs even when its text is not wanted, because it is what sets child.reaped
        // for the next line. A helper still alive after the probe turns the failure into
        // HelperFailed.
        const std::string probe = exit_probe(child);
        if (child.reaped) return HelperExited{child.clean_exit()};
        return HelperFailed{with_probe ? fmt::format("{}; {}", failure, probe) : std::move(failure)};
    };
    for (;;) {
        // Controls are taken first and one at a time, and each one handled restarts the loop.
        // Waiting commands and releases are thus sent before the helper's output is looked at.
        auto [status, control] = controls.try_recv();
        if (status == Channel<HelperControl>::Status::Value) {
            if (auto* command = std::get_if<HelperCommand>(&*control)) {
                if (auto w = write_helper_command(child.stdin_fd.get(), *command); !w) {
                    deliver(end_or_fail(w.error(), false));
                    break;
                }
                continue;
            }
            if (auto* release = std::get_if<ReleaseSurface>(&*control)) {
                if (auto s = send_frame_release(program_end.get(), release->release); !s) {
                    deliver(end_or_fail(fmt::format("failed to release helper surface: {}", s.error()), false));
                    break;
                }
                continue;
            }
            deliver(stop_helper(child, launch.stop_limit));
            break;
        }
        // Nobody is left to send a stop request, so a disconnected channel is treated as one.
        if (status == Channel<HelperControl>::Status::Disconnected) {
            deliver(stop_helper(child, launch.stop_limit));
            break;
        }

        // The control channel is not among the polled descriptors, so the 4 ms timeout bounds how
        // long a new control waits while the helper is silent. Bytes already in the reader would
        // not wake poll, so in that case it is skipped, stdout is marked readable and the socket
        // waits for a later round.
        pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {program_end.get(), POLLIN, 0}};
        int ready = reader.has_buffered() ? 1 : ::poll(fds, 2, 4);
        if (reader.has_buffered()) fds[0].revents = POLLIN, fds[1].revents = 0;
        if (ready < 0 && errno != EINTR) {
            deliver(HelperFailed{fmt::format("failed to poll native video helper: {}", os_error(errno))});
            break;
        }
        // After an interrupted poll no result is trusted; the round goes straight to the exit
        // check.
        if (ready < 0) fds[0].revents = fds[1].revents = 0;

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto line = read_bounded_line(reader, "helper event");
            if (!line) {
                deliver(HelperFailed{line.error()});
                break;
            }
            // An empty result is the end of the helper's output and not an error by itself. The
            // exit check at the bottom of the loop decides how the run ended.
            if (*line) {
                auto event = parse_helper_event_line(**line);
                if (!event) {
                    deliver(HelperFailed{fmt::format("invalid helper event: {}", event.error())});
                    break;
                }
                if (!deliver(HelperEventMessage{std::move(*event)})) break;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto packet = receive_surface_packet(program_end.get());
            if (!packet) {
                deliver(end_or_fail(fmt::format("failed to read helper surface message: {}", packet.error()), true));
                break;
            }
            if (!deliver(std::move(*packet))) break;
        }
        auto exited = child.try_wait();
        if (!exited) {
            deliver(HelperFailed{fmt::format("failed to inspect native video helper: {}", os_error(exited.error()))});
            break;
        }
        if (*exited) {
            deliver(HelperExited{child.clean_exit()});
            break;
        }
    }
    inbox.reset();
    controls.close();
    // Several ways out of the loop leave the child running, such as an invalid event, a failed
    // poll or a message that could not be delivered. One last look reaps a helper that has already
    // exited; otherwise it is killed and waited for, so no zombie remains.
    if (!child.reaped) {
        auto done = child.try_wait();
        if (!done || !*done) {
            child.stdin_fd.reset();
            child.kill_and_reap();
        }
    }
}

}  // namespace mirrowdale::native_video
