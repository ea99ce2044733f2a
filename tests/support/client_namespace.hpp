#pragma once
// A network namespace the test makes for itself, joined to this one by a veth pair, so that the
// server sees real local-network peers instead of injected addresses.  The host's end of the
// pair has 10.77.{n}.1; the namespace's end has the client addresses 10.77.{n}.2 onwards.
// Sockets are opened inside the namespace by a thread that joins it, and used from any thread.
// The namespace (and the pair with it) goes when the object does.  Needs root; `create` answers
// why not when it cannot be made.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace mirrowdale::testing {

class ClientNamespace {
public:
    static std::expected<ClientNamespace, std::string> create(std::size_t addresses);
    ClientNamespace(ClientNamespace&& other) noexcept;
    ClientNamespace& operator=(ClientNamespace&&) = delete;
    ~ClientNamespace();

    // The host's address on the pair: what the namespace's clients connect to.
    const std::string& host_address() const { return host_; }
    const std::vector<std::string>& client_addresses() const { return clients_; }

    // A TCP socket of the namespace bound to `from` and connected to the host's `port`; -1 on
    // failure.  The caller owns the descriptor.
    int connect_from(const std::string& from, std::uint16_t port) const;
    // Sends `bytes` from `from` and reads until the server closes (or `wait_ms` passes).
    std::string exchange_from(const std::string& from, std::uint16_t port, const std::string& bytes,
                              int wait_ms = 60000) const;

private:
    ClientNamespace() = default;
    std::string name_;
    std::string host_;
    std::vector<std::string> clients_;
};

}  // namespace mirrowdale::testing
