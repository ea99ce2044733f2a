/*
 * Helpers for tests that work with network namespaces: they run the `ip` command, run a function
 * on a thread moved into a named namespace, and carry out one exchange on a socket that is already
 * connected. Failures of `ip` come back as error text, while the socket helper returns what it had
 * read so far.
 */
#include "support/net_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "util/subprocess.hpp"

namespace mirrowdale::testing {

bool namespaces_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::expected<void, std::string> run_ip(const std::vector<std::string>& args) {
    util::RunOptions options;
    options.spawn.argv = {"ip"};
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(20);
    auto ran = util::run(options);
    // This is a failure to run the command at all; a run that ended badly is handled below, with
    // the command line put in front of its error output.
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success()) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        return std::unexpected(fmt::format("{}: {}", line, ran->err));
    }
    return {};
}

void run_in_namespace(const std::string& name, const std::function<void()>& fn) {
    // Capturing by reference is sound because join comes before the return. An exception leaving
    // `fn` would end the whole program, as it would escape the thread.
    std::thread([&] {
        const int ns = ::open(fmt::format("/var/run/netns/{}", name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (joined) fn();
    }).join();
}

std::string exchange_on_socket(int fd, const std::string& bytes, int wait_ms) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char buffer[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Must come before poll, which would wait without limit on a negative timeout.
        if (left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace mirrowdale::testing
