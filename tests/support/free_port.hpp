#pragma once
// A loopback TCP port that was free a moment ago, for a child server the test starts on it.
//
// The port is drawn below the kernel's ephemeral range: a port the kernel handed out for a bind to
// port 0 is also the kind it hands to outgoing connections, and with many suites running side by
// side one of theirs could take it between this look-up and the child's bind.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace mirrowdale::testing {

// Binds a loopback socket to `port` (0: any the kernel offers) and closes it again; the port it
// held, or 0 when the bind failed.
inline std::uint16_t bind_and_release(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

inline std::uint16_t free_port() {
    static std::minstd_rand draw(std::random_device{}());
    std::uniform_int_distribution<int> below_ephemeral(20'000, 32'767);
    for (int attempt = 0; attempt < 200; ++attempt)
        if (auto port = bind_and_release(static_cast<std::uint16_t>(below_ephemeral(draw)))) return port;
    // Every draw taken: whatever the kernel offers.
    return bind_and_release(0);
}

}  // namespace mirrowdale::testing
