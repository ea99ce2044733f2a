/*
 * Builds two machines out of network namespaces by running a fixed list of ip commands, then lets
 * tests act inside either one. create() fills a single object and hands it back by move. The two
 * namespace names double as the record of ownership: the destructor deletes whichever names are
 * not empty. Later calls reuse the network number chosen in create(), so added addresses and
 * routed prefixes stay within ranges derived from the same process id.
 */
#include "support/public_host_network.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/net_tools.hpp"

namespace mirrowdale::testing {

namespace {

// Wraps arguments so that ip runs inside a namespace: for space N, {"link", "set", "lo", "up"}
// becomes netns exec N ip link set lo up. The outer ip is left off, as in the other run_ip
// argument lists.
std::vector<std::string> in(const std::string& space, std::vector<std::string> args) {
    std::vector<std::string> out{"netns", "exec", space, "ip"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace

std::expected<PublicHostNetwork, std::string> PublicHostNetwork::create() {
    if (::geteuid() != 0) return std::unexpected(std::string("network namespaces need root"));
    PublicHostNetwork made;
    const auto pid = ::getpid();
    made.network_ = static_cast<int>(pid % 250) + 1;
    made.host_ = fmt::format("mdw-pub-{}-host", pid);
    made.outside_ = fmt::format("mdw-pub-{}-out", pid);
    // Linux limits interface names to 15 characters. Six digits at most keep this one to 10,
    // whatever the process id.
    made.host_link_ = fmt::format("mdp{}h", pid % 1000000);
    const std::string outside_link = fmt::format("mdp{}o", pid % 1000000);
    made.host_v4_ = fmt::format("11.77.{}.1", made.network_);
    made.outside_v4_ = fmt::format("11.77.{}.2", made.network_);
    made.host_v6_ = fmt::format("2a00:77:{}::1", made.network_);
    const std::string outside_v6 = fmt::format("2a00:77:{}::2", made.network_);
    // Ones left by a test that was killed.
    (void)run_ip({"netns", "del", made.host_});
    (void)run_ip({"netns", "del", made.outside_});
    if (auto r = run_ip({"netns", "add", made.host_}); !r) return std::unexpected(r.error());
    if (auto r = run_ip({"netns", "add", made.outside_}); !r) {
        (void)run_ip({"netns", "del", made.host_});
        return std::unexpected(r.error());
    }
    // From here on the destructor removes both namespaces, and the pair with them.
    const std::vector<std::vector<std::string>> steps = {
        in(made.host_, {"link", "add", made.host_link_, "type", "veth", "peer", "name", outside_link}),
        in(made.host_, {"link", "set", outside_link, "netns", made.outside_}),
        in(made.host_, {"addr", "add", made.host_v4_ + "/24", "dev", made.host_link_}),
        in(made.host_, {"-6", "addr", "add", made.host_v6_ + "/64", "dev", made.host_link_, "nodad"}),
        in(made.host_, {"link", "set", "lo", "up"}),
        in(made.host_, {"link", "set", made.host_link_, "up"}),
        in(made.outside_, {"addr", "add", made.outside_v4_ + "/24", "dev", outside_link}),
        in(made.outside_, {"-6", "addr", "add", outside_v6 + "/64", "dev", outside_link, "nodad"}),
        in(made.outside_, {"link", "set", "lo", "up"}),
        in(made.outside_, {"link", "set", outside_link, "up"}),
    };
    // The order of the steps matters. The pair is created in the host namespace and one end is
    // moved before it gets addresses, because a link loses its addresses when it changes
    // namespace. The nodad flag skips duplicate address detection, so the IPv6 addresses can be
    // used at once. The first failing step ends the loop, and the destructor of the local object
    // cleans up.
    for (const auto& step : steps)
        if (auto r = run_ip(step); !r) return std::unexpected(r.error());
    return made;
}

PublicHostNetwork::PublicHostNetwork(PublicHostNetwork&& other) noexcept
    : host_(std::move(other.host_)),
      outside_(std::move(other.outside_)),
      host_link_(std::move(other.host_link_)),
      network_(other.network_),
      next_host_address_(other.next_host_address_),
      host_v4_(std::move(other.host_v4_)),
      host_v6_(std::move(other.host_v6_)),
      outside_v4_(std::move(other.outside_v4_)) {
    // A moved-from string may hold anything, so the names are cleared explicitly. Otherwise the
    // destructor of the local in create() could delete the namespaces just handed to the caller.
    other.host_.clear();
    other.outside_.clear();
}

PublicHostNetwork::~PublicHostNetwork() {
    if (!host_.empty()) (void)run_ip({"netns", "del", host_});
    if (!outside_.empty()) (void)run_ip({"netns", "del", outside_});
}

std::expected<std::string, std::string> PublicHostNetwork::add_host_address() {
    std::string address = fmt::format("11.77.{}.{}", network_, next_host_address_++);
    if (auto r = run_ip(in(host_, {"addr", "add", address + "/24", "dev", host_link_})); !r)
        return std::unexpected(r.error());
    return address;
}

std::expected<std::pair<std::string, std::string>, std::string> PublicHostNetwork::add_local_route() {
    const std::string v4_prefix = fmt::format("11.78.{}.0/24", network_);
    const std::string v6_prefix = fmt::format("2a00:78:{}::/64", network_);
    if (auto r = run_ip(in(host_, {"route", "add", "local", v4_prefix, "dev", "lo"})); !r)
        return std::unexpected(r.error());
    if (auto r = run_ip(in(host_, {"-6", "route", "add", "local", v6_prefix, "dev", "lo"})); !r)
        return std::unexpected(r.error());
    return std::pair{fmt::format("11.78.{}.5", network_), fmt::format("2a00:78:{}::5", network_)};
}

void PublicHostNetwork::in_namespace(const std::string& name, const std::function<void()>& fn) {
    run_in_namespace(name, fn);
}

std::string PublicHostNetwork::exchange_in_host(const std::string& address, std::uint16_t port,
                                                const std::string& bytes, int wait_ms) const {
    int fd = -1;
    // A socket stays in the namespace where it was created, so only creating and connecting it
    // need the joined thread. The bytes are exchanged on the caller's thread. Capturing by
    // reference works because in_host waits for the function to finish.
    in_host([&] {
        addrinfo hints{};
        // The address must be a numeric literal, so no name lookup is made. The family is left
        // open, which lets the same code take IPv4 and IPv6.
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
        fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
        ::freeaddrinfo(found);
    });
    // A bad address, a failed socket and a refused connection all end here with an empty answer.
    if (fd < 0) return {};
    return exchange_on_socket(fd, bytes, wait_ms);
}

}  // namespace mirrowdale::testing
