#include "util/outside_url.hpp"
#include "util/try.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace mirrowdale::util {

namespace {

namespace ip = boost::asio::ip;

std::string refused() { return std::string(kRefusedUrlText); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lower_word[i]) return false;
    return true;
}

// Letters, digits and the few marks a registered name or an IPv4 literal is written with.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_v6_literal_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

struct V4Range {
    std::uint32_t network;
    int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}

// Every IPv4 range that is not the public internet.
constexpr std::array<V4Range, 15> kNotPublicV4{{
    {v4(0, 0, 0, 0), 8},        // "this network", 0.0.0.0 among it
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relays
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast among it
}};

bool public_v4(std::uint32_t bits) {
    return std::none_of(kNotPublicV4.begin(), kNotPublicV4.end(), [&](const V4Range& r) {
        const std::uint32_t mask = ~std::uint32_t(0) << (32 - r.prefix);
        return (bits & mask) == (r.network & mask);
    });
}

std::uint32_t v4_at(const ip::address_v6::bytes_type& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

bool zero_bytes(const ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
}

// The IPv4 address an IPv6 form carries (mapped, compatible, NAT64, 6to4); none for every other
// address.
std::optional<ip::address_v4> carried_v4(const ip::address_v6& address) {
    const auto b = address.to_bytes();
    if (zero_bytes(b, 0, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0)))
        return ip::address_v4(v4_at(b, 12));
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero_bytes(b, 4, 12))
        return ip::address_v4(v4_at(b, 12));
    if (b[0] == 0x20 && b[1] == 0x02) return ip::address_v4(v4_at(b, 2));
    return std::nullopt;
}

bool public_v6(const ip::address_v6& address) {
    // Forms that carry an IPv4 address are judged by it (:: and ::1 fall to the IPv4 check as 0.0.0.x).
    if (auto v4 = carried_v4(address)) return public_v4(v4->to_uint());
    const auto b = address.to_bytes();
    // Only global unicast (2000::/3) is the internet; of it, Teredo and documentation are not.
    if ((b[0] & 0xe0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return true;
}

// Every address of the machine's interfaces at this moment; none when they cannot be read.
std::vector<ip::address> interface_addresses() {
    std::vector<ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            out.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes{};
            std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
            out.emplace_back(ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Asks the kernel how it would route a packet to `address` (as `ip route get` does) and whether
// the answer is "deliver here".  Only the route's type is read; nothing is sent anywhere.
// Nothing when the kernel cannot be asked.
std::optional<bool> routed_locally(const ip::address& address) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } ask{};
    ask.header.nlmsg_type = RTM_GETROUTE;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&ask) + NLMSG_LENGTH(sizeof(rtmsg)));
    destination->rta_type = RTA_DST;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        ask.route.rtm_family = AF_INET;
        ask.route.rtm_dst_len = 32;
        destination->rta_len = RTA_LENGTH(bytes.size());
        std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(RTA_DATA(destination)));
    } else {
        const auto bytes = address.to_v6().to_bytes();
        ask.route.rtm_family = AF_INET6;
        ask.route.rtm_dst_len = 128;
        destination->rta_len = RTA_LENGTH(bytes.size());
        std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(RTA_DATA(destination)));
    }
    ask.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(destination->rta_len);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, ask.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    if (got <= 0) return std::nullopt;
    int length = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            // No route at all (unreachable) is an answer too: nothing here takes it.
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            if (error->error == 0) continue;
            return false;
        }
        if (message->nlmsg_type != RTM_NEWROUTE) continue;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
        return route->rtm_type == RTN_LOCAL;
    }
    return std::nullopt;
}

bool among(const std::vector<ip::address>& own, const ip::address& address) {
    if (std::find(own.begin(), own.end(), address) != own.end()) return true;
    if (address.is_v6())
        if (auto v4 = carried_v4(address.to_v6()))
            return std::find(own.begin(), own.end(), ip::address(*v4)) != own.end();
    return false;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view url) {
    // No address holds a control character; one that did would be cut into lines by whatever
    // writes it back (yt-dlp's messages among them).
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    WebUrl out;
    const std::string_view scheme = url.substr(0, colon);
    if (equals_lower(scheme, "http"))
        out.scheme = "http", out.port = 80;
    else if (equals_lower(scheme, "https"))
        out.scheme = "https", out.port = 443;
    else
        return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A backslash ends the authority for some clients and not for others: such an address means
    // different hosts to the check and to the fetch.
    if (authority.find('\\') != std::string_view::npos) return std::nullopt;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_v6_literal_char)) return std::nullopt;
        boost::system::error_code ec;
        ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
    } else {
        const auto port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port = authority.substr(port_colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), is_host_char))
            return std::nullopt;
    }
    if (!port.empty()) {
        auto number = port_number(port);
        if (!number) return std::nullopt;
        out.port = *number;
    }
    out.host.reserve(host.size());
    for (char c : host) out.host.push_back(lower(c));
    return out;
}

std::optional<ip::address> numeric_host_address(std::string_view host) {
    if (host.empty() || host.size() > 64) return std::nullopt;
    const std::string text(host);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        ip::address_v6::bytes_type bytes{};
        std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), bytes.begin());
        return ip::address(ip::address_v6(bytes));
    }
    // inet_aton takes the old forms the resolver takes too: fewer than four parts, octal, hex.
    in_addr v4_address{};
    if (::inet_aton(text.c_str(), &v4_address) == 0) return std::nullopt;
    return ip::address(ip::address_v4(ntohl(v4_address.s_addr)));
}

bool is_public_address(const ip::address& address) {
    return address.is_v4() ? public_v4(address.to_v4().to_uint()) : public_v6(address.to_v6());
}

bool is_own_address(const ip::address& address) { return among(interface_addresses(), address); }

bool is_local_by_route(const ip::address& address) {
    const ip::address judged =
        address.is_v6() && carried_v4(address.to_v6()) ? ip::address(*carried_v4(address.to_v6())) : address;
    // A kernel that cannot be asked leaves the address unproven: it is taken as the machine's.
    return routed_locally(judged).value_or(true);
}

std::expected<std::vector<ip::address>, std::string> check_outside_host(std::string_view host) {
    std::vector<ip::address> found;
    if (auto literal = numeric_host_address(host)) {
        found.push_back(*literal);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string name(host);
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
            return std::unexpected(refused());
        for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                found.push_back(ip::address(ip::address_v4(ntohl(sin->sin_addr.s_addr))));
            } else if (entry->ai_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                ip::address_v6::bytes_type bytes{};
                std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
                found.push_back(ip::address(ip::address_v6(bytes)));
            }
        }
        ::freeaddrinfo(list);
    }
    // One address that is not public, or that is the machine's own, refuses the name: which one a
    // fetch would take is not ours to pick.
    if (found.empty() || !std::all_of(found.begin(), found.end(), is_public_address)) return std::unexpected(refused());
    const auto own = interface_addresses();
    if (std::any_of(found.begin(), found.end(), [&](const ip::address& a) { return among(own, a); }))
        return std::unexpected(refused());
    if (std::any_of(found.begin(), found.end(), is_local_by_route)) return std::unexpected(refused());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::expected<CheckedUrl, std::string> check_outside_url(std::string_view url) {
    auto parsed = parse_web_url(url);
    if (!parsed) return std::unexpected(refused());
    TRY(addresses, check_outside_host(parsed->host));
    return CheckedUrl{std::move(*parsed), std::move(addresses)};
}

}  // namespace mirrowdale::util
