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

inline std::uint16_t free_port() {
    static std::minstd_rand draw(std::random_device{}());
    std::uniform_int_distribution<int> below_ephemeral(20'000, 32'767);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(below_ephemeral(draw)));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) return ntohs(address.sin_port);
    }
    // Every draw taken: fall back to whatever the kernel offers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace mirrowdale::testing
