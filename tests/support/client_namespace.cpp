/*
 * Builds a separate network namespace by running a series of `ip` commands, then opens TCP
 * connections out of it to the host's end of a veth pair. Creation yields either a complete object
 * or the first command's error, and the object's lifetime decides how long the namespace exists.
 * Connections start from one of the addresses assigned during creation, which is how a test
 * chooses the peer the server will see.
 */
#include "support/client_namespace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/net_tools.hpp"

namespace mirrowdale::testing {

std::expected<ClientNamespace, std::string> ClientNamespace::create(std::size_t addresses) {
    if (::geteuid() != 0) return std::unexpected(std::string("network namespaces need root"));
    // Gives 1 to 250, a valid third octet: process 1234 gets 234 + 1 = 235, so its host address is
    // 10.77.235.1.
    const int n = static_cast<int>(::getpid() % 250) + 1;
    ClientNamespace made;
    made.name_ = fmt::format("mdw-test-{}", ::getpid());
    // The remainder keeps the number to six digits, so the name has at most 10 characters; Linux
    // allows 15 for an interface.
    const std::string host_end = fmt::format("mdw{}h", ::getpid() % 1000000);
    const std::string ns_end = fmt::format("mdw{}n", ::getpid() % 1000000);
    made.host_ = fmt::format("10.77.{}.1", n);
    (void)run_ip({"netns", "del", made.name_});  // one left by a test that was killed
    if (auto r = run_ip({"netns", "add", made.name_}); !r) return std::unexpected(r.error());
    // From here on the destructor removes the namespace, and the pair with it.
    auto fail = [&](std::string why) -> std::expected<ClientNamespace, std::string> { return std::unexpected(why); };
    // The order matters: the pair must exist before one end can be moved, and that end can be
    // configured from inside the namespace only after the move.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", host_end, "type", "veth", "peer", "name", ns_end},
        {"link", "set", ns_end, "netns", made.name_},
        {"addr", "add", made.host_ + "/24", "dev", host_end},
        {"link", "set", host_end, "up"},
        {"netns", "exec", made.name_, "ip", "link", "set", "lo", "up"},
        {"netns", "exec", made.name_, "ip", "link", "set", ns_end, "up"},
    };
    for (const auto& step : steps)
        if (auto r = run_ip(step); !r) return fail(r.error());
    for (std::size_t i = 0; i < addresses; ++i) {
        // The host's end holds .1, so clients count from .2: three addresses give .2, .3 and .4.
        std::string address = fmt::format("10.77.{}.{}", n, i + 2);
        if (auto r = run_ip({"netns", "exec", made.name_, "ip", "addr", "add", address + "/24", "dev", ns_end}); !r)
            return fail(r.error());
        made.clients_.push_back(std::move(address));
    }
    return made;
}

ClientNamespace::ClientNamespace(ClientNamespace&& other) noexcept
    : name_(std::move(other.name_)), host_(std::move(other.host_)), clients_(std::move(other.clients_)) {
    // An empty name marks an object that owns nothing. Without this, the destructor of the
    // moved-from object would delete the namespace its successor is using, already when `create`
    // returns.
    other.name_.clear();
}

ClientNamespace::~ClientNamespace() {
    if (!name_.empty()) (void)run_ip({"netns", "del", name_});
}

int ClientNamespace::connect_from(const std::string& from, std::uint16_t port) const {
    int result = -1;
    run_in_namespace(name_, [&] {
        // A socket belongs to the network namespace of the thread that creates it, so it has to be
        // made inside this callback.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, host_.c_str(), &remote.sin_addr);
        // Binding first fixes the source address. The local port was left at zero, so the kernel
        // picks a free one.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

std::string ClientNamespace::exchange_from(const std::string& from, std::uint16_t port, const std::string& bytes,
                                           int wait_ms) const {
    const int fd = connect_from(from, port);
    // A failed connection gives the same empty string as an exchange that brought no bytes.
    if (fd < 0) return {};
    return exchange_on_socket(fd, bytes, wait_ms);
}

}  // namespace mirrowdale::testing
