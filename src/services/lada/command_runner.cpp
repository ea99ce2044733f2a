/*
 * Spawns a child with both outputs piped, then runs one poll loop on the calling thread until the
 * child has been reaped and both pipes have reached their end. Each round looks at the cancel
 * flag, then the exit status, then the deadline, and only then waits for more to read. A Drain per
 * pipe collects the text. Exits from the loop on cancel, time-out or a system error go through
 * terminate, so the process group is killed before the error is returned.
 */
#include "services/lada/command_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "services/lada/text.hpp"
#include "util/child_privileges.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::lada {

namespace {

using Clock = std::chrono::steady_clock;

// One output pipe, drained to its end; bytes past the cap are read and dropped.
struct Drain {
    // Owned by the Drain and closed at end of stream or by the destructor; -1 means closed. Hand a
    // Drain on by pointer, since a copy would close the same descriptor twice.
    int fd = -1;
    std::string kept;
    std::uint64_t cap = 0;
    bool open() const { return fd >= 0; }
    // False on a read error (errno set).
    bool read_some() {
        char block[8192];
        const ssize_t n = ::read(fd, block, sizeof block);
        // An interrupted or not-ready read is no failure: the pipe stays open and the next poll
        // round tries again.
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            ::close(fd);
            fd = -1;
            return true;
        }
        // With a cap of 65536 and 60000 bytes kept, an 8192-byte block has room for 5536; the
        // other 2656 are dropped. Reading goes on at the cap because a full pipe would block the
        // child.
        const std::uint64_t room = cap > kept.size() ? cap - kept.size() : 0;
        kept.append(block, static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n))));
        return true;
    }
    ~Drain() {
        if (fd >= 0) ::close(fd);
    }
};

ManagedCommandError error(ManagedCommandError::Kind kind, std::string detail, std::chrono::nanoseconds limit) {
    return ManagedCommandError{kind, std::move(detail), limit};
}

// Ends a child that must not run on: its group, then itself, then reaps it (2 s at most).
void terminate(util::Child& child) {
    child.kill_group();
    (void)child.wait_for(std::chrono::seconds(2));
}

}  // namespace

std::string limit_seconds_text(std::chrono::nanoseconds limit) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(limit).count());
}

// The limit travels with every kind of error, but only the time-out text uses it.
std::string ManagedCommandError::display() const {
    switch (kind) {
        case Kind::Spawn:
            return fmt::format("failed to spawn managed command: {}", detail);
        case Kind::TimedOut:
            return fmt::format("managed command timed out after {} seconds", limit_seconds_text(limit));
        case Kind::Wait:
            return fmt::format("failed to wait for managed command: {}", detail);
        case Kind::Cancelled:
            return "managed command was cancelled";
    }
    return detail;
}

std::expected<ManagedCommandOutput, ManagedCommandError> run_managed_command(const ManagedCommand& command) {
    // Taken before the spawn, so starting the program counts against the limit too.
    const auto deadline = Clock::now() + command.limit;
    util::SpawnOptions options;
    options.argv.push_back(command.program.string());
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    options.working_dir = command.working_dir;
    // Holds the numeric libraries that read these variables to one thread each.
    for (const char* name : {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMEXPR_NUM_THREADS"})
        options.env_set.emplace_back(name, "1");
    options.own_process_group = true;
    options.stdout_mode = util::Output::Pipe;
    options.stderr_mode = util::Output::Pipe;
    // The program is named by a path: never looked up in PATH.
    if (command.program.string().find('/') == std::string::npos) options.argv[0] = "./" + options.argv[0];
    // The lambda ends the guard's scope right after the spawn, before the long loop below.
    auto spawned = [&] {
        util::NoNewPrivileges guard;
        return util::spawn(options);
    }();
    if (!spawned) return std::unexpected(error(ManagedCommandError::Kind::Spawn, spawned.error(), command.limit));
    util::Child child = std::move(*spawned);  // its destructor kills the group if we leave early
    Drain out{child.take_stdout(), {}, command.max_output_bytes};
    Drain err{child.take_stderr(), {}, command.max_output_bytes};

    std::optional<util::ExitStatus> status;
    while (true) {
        if (command.cancel && command.cancel->load()) {
            terminate(child);
            return std::unexpected(error(ManagedCommandError::Kind::Cancelled, {}, command.limit));
        }
        // The status is stored once and try_wait is not called again after that.
        if (!status) {
            status = child.try_wait();
            // The leader is gone: end whatever it left behind, which would keep the pipes open.
            if (status) child.kill_group();
        }
        // Stands before the deadline test, so a child that is fully drained counts as finished
        // even if the limit has just passed.
        if (status && !out.open() && !err.open()) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            terminate(child);
            return std::unexpected(error(ManagedCommandError::Kind::TimedOut, {}, command.limit));
        }
        // The cast rounds down: with 0.4 ms left it gives 0 and poll would spin, so 1 is added.
        // The cap of 100 ms below keeps the cancel flag watched while the child is silent.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[3];
        nfds_t count = 0;
        for (Drain* d : {&out, &err})
            if (d->open()) fds[count++] = pollfd{d->fd, POLLIN, 0};
        // Wakes the loop as soon as the child exits; without such a descriptor the 100 ms cap
        // still brings try_wait round.
        if (!status && child.exit_fd() >= 0) fds[count++] = pollfd{child.exit_fd(), POLLIN, 0};
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno != EINTR) {
            // Copied first, because the calls inside terminate may change errno.
            const std::string text = std::strerror(errno);
            terminate(child);
            return std::unexpected(error(ManagedCommandError::Kind::Wait, text, command.limit));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (Drain* d : {&out, &err}) {
                // The exit descriptor belongs to neither Drain, so it matches nothing here and
                // only serves to wake the loop.
                if (d->fd != fds[i].fd) continue;
                if (!d->read_some()) {
                    const std::string text = std::strerror(errno);
                    terminate(child);
                    return std::unexpected(error(ManagedCommandError::Kind::Wait, text, command.limit));
                }
            }
        }
    }
    ManagedCommandOutput output;
    output.stdout_text = lossy_utf8(out.kept);
    output.stderr_text = lossy_utf8(err.kept);
    // The loop is left by break only once status is set. A failing exit code is still a normal
    // result, with success false, not a ManagedCommandError.
    output.exit_code = status->code;
    output.success = status->success();
    return output;
}

}  // namespace mirrowdale::services::lada
