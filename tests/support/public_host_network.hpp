#pragma once
// Two network namespaces the test makes for itself, joined by a veth pair: "host", a machine whose
// interface has public-looking addresses (11.77.{n}.1 and 2a00:77:{n}::1) as a machine on the
// internet or with a global IPv6 address has, and "outside", another machine on the internet
// beside it (11.77.{n}.2 and 2a00:77:{n}::2).  A program started under `host_launcher` runs in
// the host namespace; sockets are made in either namespace by a thread that joins it, and used
// from any thread.  Both namespaces (and the pair with them) go when the object does.  Needs
// root; `create` answers why not when it cannot be made.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mirrowdale::testing {

class PublicHostNetwork {
public:
    static std::expected<PublicHostNetwork, std::string> create();
    PublicHostNetwork(PublicHostNetwork&& other) noexcept;
    PublicHostNetwork& operator=(PublicHostNetwork&&) = delete;
    ~PublicHostNetwork();

    const std::string& host_v4() const { return host_v4_; }
    const std::string& host_v6() const { return host_v6_; }
    const std::string& outside_v4() const { return outside_v4_; }

    // The command a program is started under to run in the host namespace.
    std::vector<std::string> host_launcher() const { return {"ip", "netns", "exec", host_}; }
    // Gives the host's interface one more IPv4 address (a free one of its network) and answers it.
    std::expected<std::string, std::string> add_host_address();
    // Routes a prefix to the host itself without giving any interface an address of it
    // (`ip route add local 11.78.{n}.0/24 dev lo`, and the same for 2a00:78:{n}::/64), and answers
    // an IPv4 and an IPv6 address of it: the host takes connections to them as its own.
    std::expected<std::pair<std::string, std::string>, std::string> add_local_route();

    // Runs `fn` on a thread that joined the namespace, and waits for it.
    void in_host(const std::function<void()>& fn) const { in_namespace(host_, fn); }
    void in_outside(const std::function<void()>& fn) const { in_namespace(outside_, fn); }

    // From the host namespace: connects to `address`:`port` (the host's own address makes the
    // client a peer of the public internet), sends `bytes` and reads until the other side closes
    // or `wait_ms` passes.
    std::string exchange_in_host(const std::string& address, std::uint16_t port, const std::string& bytes,
                                 int wait_ms = 60000) const;

private:
    PublicHostNetwork() = default;
    static void in_namespace(const std::string& name, const std::function<void()>& fn);
    std::string host_;
    std::string outside_;
    std::string host_link_;
    int network_ = 0;
    int next_host_address_ = 3;
    std::string host_v4_, host_v6_, outside_v4_;
};

}  // namespace mirrowdale::testing
