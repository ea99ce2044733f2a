#include "support/client_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/subprocess.hpp"

namespace mirrowdale::testing {

namespace {

std::expected<void, std::string> ip(std::vector<std::string> args) {
    util::RunOptions options;
    options.spawn.argv = {"ip"};
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(20);
    auto ran = util::run(options);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success()) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        return std::unexpected(fmt::format("{}: {}", line, ran->err));
    }
    return {};
}

}  // namespace

std::expected<ClientNamespace, std::string> ClientNamespace::create(std::size_t addresses) {
    if (::geteuid() != 0) return std::unexpected(std::string("network namespaces need root"));
    const int n = static_cast<int>(::getpid() % 250) + 1;
    ClientNamespace made;
    made.name_ = fmt::format("mdw-test-{}", ::getpid());
    const std::string host_end = fmt::format("mdw{}h", ::getpid() % 1000000);
    const std::string ns_end = fmt::format("mdw{}n", ::getpid() % 1000000);
    made.host_ = fmt::format("10.77.{}.1", n);
    (void)ip({"netns", "del", made.name_});  // one left by a test that was killed
    if (auto r = ip({"netns", "add", made.name_}); !r) return std::unexpected(r.error());
    // From here on the destructor removes the namespace, and the pair with it.
    auto fail = [&](std::string why) -> std::expected<ClientNamespace, std::string> { return std::unexpected(why); };
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", host_end, "type", "veth", "peer", "name", ns_end},
        {"link", "set", ns_end, "netns", made.name_},
        {"addr", "add", made.host_ + "/24", "dev", host_end},
        {"link", "set", host_end, "up"},
        {"netns", "exec", made.name_, "ip", "link", "set", "lo", "up"},
        {"netns", "exec", made.name_, "ip", "link", "set", ns_end, "up"},
    };
    for (const auto& step : steps)
        if (auto r = ip(step); !r) return fail(r.error());
    for (std::size_t i = 0; i < addresses; ++i) {
        std::string address = fmt::format("10.77.{}.{}", n, i + 2);
        if (auto r = ip({"netns", "exec", made.name_, "ip", "addr", "add", address + "/24", "dev", ns_end}); !r)
            return fail(r.error());
        made.clients_.push_back(std::move(address));
    }
    return made;
}

ClientNamespace::ClientNamespace(ClientNamespace&& other) noexcept
    : name_(std::move(other.name_)), host_(std::move(other.host_)), clients_(std::move(other.clients_)) {
    other.name_.clear();
}

ClientNamespace::~ClientNamespace() {
    if (!name_.empty()) (void)ip({"netns", "del", name_});
}

int ClientNamespace::connect_from(const std::string& from, std::uint16_t port) const {
    int result = -1;
    // setns changes only the calling thread's namespace: a thread of its own joins it, and the
    // socket it opens stays in the namespace when the thread is gone.
    std::thread([&] {
        const int ns = ::open(fmt::format("/var/run/netns/{}", name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (!joined) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, host_.c_str(), &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return;
        }
        result = fd;
    }).join();
    return result;
}

std::string ClientNamespace::exchange_from(const std::string& from, std::uint16_t port, const std::string& bytes,
                                           int wait_ms) const {
    const int fd = connect_from(from, port);
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char buffer[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
