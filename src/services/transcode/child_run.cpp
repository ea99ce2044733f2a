#include "services/transcode/child_run.hpp"

#include <poll.h>
#include <unistd.h>

#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {

namespace {

constexpr std::size_t kMaxCapture = 1 << 20;
// How often a running tool looks at its stop condition: a scan stopped because the probe found no
// audio must not hold the start up.
constexpr int kPollMs = 10;

// Reads what is there into `into`, or hands it to `consume` when there is one (which sets
// `enough` when it needs no more); false once the stream has ended.
bool drain(int fd, std::string& into, const OutputConsumer* consume, bool& enough) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (consume) {
        enough = (*consume)(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (into.size() < kMaxCapture) {
        into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxCapture - into.size()));
    }
    return true;
}

}  // namespace

std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, const std::function<bool()>& abandoned,
                                   std::chrono::milliseconds limit, const OutputConsumer& consume_out) {
    util::SpawnOptions options;
    options.argv = argv;
    options.own_process_group = true;
    options.stdout_mode = util::Output::Pipe;
    options.stderr_mode = util::Output::Pipe;
    auto child = util::spawn(options);
    if (!child) return std::nullopt;
    int out = child->take_stdout();
    int err = child->take_stderr();
    ToolOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out >= 0 || err >= 0) {
        if ((abandoned && abandoned()) || std::chrono::steady_clock::now() > deadline) {
            if (out >= 0) ::close(out);
            if (err >= 0) ::close(err);
            child->kill_group();
            return std::nullopt;
        }
        pollfd fds[2];
        int n = 0;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        if (::poll(fds, n, kPollMs) <= 0) continue;
        bool enough = false;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool is_out = fds[i].fd == out;
            int& fd = is_out ? out : err;
            const OutputConsumer* consume = is_out && consume_out ? &consume_out : nullptr;
            if (!drain(fd, is_out ? result.out : result.err, consume, enough)) {
                ::close(fd);
                fd = -1;
            }
        }
        if (enough) {
            if (out >= 0) ::close(out);
            if (err >= 0) ::close(err);
            child->kill_group();
            result.cut_short = true;
            return result;
        }
    }
    // Both streams have ended; the child is ending too, but it may still be stopped from outside.
    while (true) {
        if (auto status = child->wait_for(std::chrono::milliseconds(kPollMs))) {
            result.exit_code = status->code.value_or(-1);
            return result;
        }
        if ((abandoned && abandoned()) || std::chrono::steady_clock::now() > deadline) {
            child->kill_group();
            return std::nullopt;
        }
    }
}

}  // namespace mirrowdale::services::transcode
