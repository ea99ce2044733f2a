/*
 * Collects this machine's outward IPv4 address, host name and port into one JSON object. The
 * address comes from the kernel's choice of route for a UDP socket, the name from the output of
 * the `hostname` command. The two lookups fail independently, and a failed one leaves null in its
 * own field.
 */
#include "server/local_ip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "util/subprocess.hpp"


namespace mirrowdale::server {
namespace {

// Any globally routed address will do: the connect only asks the kernel for a route.
const auto OUTSIDE_ADDRESS = boost::asio::ip::make_address_v4("8.8.8.8");
constexpr std::size_t kMaxHostnameOutput = 4096;

// Owns one descriptor, with a negative value meaning none, so every early return below closes the
// socket. Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto b = std::uint8_t(text[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte or 0xC0. For C3 A9 the length is 2, and A9 & C0 gives 80, so the
        // pair passes.
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((std::uint8_t(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::string trim_whitespace(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    // Blank text must leave here, since substr throws when its start is npos.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// The standard output of `hostname` (at most a few KiB), or nothing when it cannot be started.
std::optional<std::string> run_hostname() {
    util::RunOptions options;
    options.spawn.argv = {"hostname"};
    options.max_stdout_bytes = kMaxHostnameOutput;
    options.max_stderr_bytes = kMaxHostnameOutput;
    options.timeout = std::chrono::seconds(5);
    auto result = util::run(options);
    if (!result) return std::nullopt;
    return std::move(result->out);
}

}  // namespace

std::optional<std::string> detect_local_ip_towards(const boost::asio::ip::address_v4& target) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(target.to_uint());
    remote.sin_port = htons(80);
    // Connecting a datagram socket sends no packet; it fixes the peer and makes the kernel pick a
    // source address. With no route it fails, and the result is empty.
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    return boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
}

std::optional<std::string> detect_local_ip() { return detect_local_ip_towards(OUTSIDE_ADDRESS); }

util::json collect_network_info(std::uint16_t port) {
    util::json info = util::json::object();
    auto ip = detect_local_ip();
    info["local_ip"] = ip ? util::json(*ip) : util::json(nullptr);
    auto output = run_hostname();
    // JSON strings must be UTF-8, so other output becomes null. Blank output is valid and gives an
    // empty string, not null.
    info["hostname"] = output && is_valid_utf8(*output) ? util::json(trim_whitespace(*output)) : util::json(nullptr);
    info["port"] = port;
    return info;
}

}  // namespace mirrowdale::server
