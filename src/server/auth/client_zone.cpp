/*
 * Sorts a peer address into one of three zones and decides by table whether an access level admits
 * a zone. An address is unmapped first and then goes to the IPv4 or IPv6 classifier, where
 * loopback is tested before the local ranges and whatever matches nothing is public. The level
 * check takes zones as text, so its spellings must stay the same as those of `zone_text`.
 */
#include "server/auth/client_zone.hpp"
#include "util/ip_address.hpp"

#include <array>
#include <cstdint>

namespace mirrowdale::server {
namespace {

struct Ipv4Range {
    std::uint32_t network;
    int prefix;
};

// Puts the first octet in the highest byte, the same layout as `to_uint()`: v4(10, 0, 0, 0) is
// 0x0A000000.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}

constexpr std::array<Ipv4Range, 5> kLocalNetworkV4 = {{
    {v4(10, 0, 0, 0), 8},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 168, 0, 0), 16},
    {v4(169, 254, 0, 0), 16},
    {v4(100, 64, 0, 0), 10},  // carrier-grade NAT, which Tailscale uses for its peers
}};

// Tailscale's IPv6 range, fd7a:115c:a1e0::/48.
constexpr std::array<std::uint8_t, 6> kTailscaleV6Prefix = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
    std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - range.prefix);
    return (address & mask) == (range.network & mask);
}

ClientZone classify_v4(const boost::asio::ip::address_v4& address) {
    std::uint32_t bits = address.to_uint();
    if ((bits >> 24) == 127) return ClientZone::Localhost;
    for (const auto& range : kLocalNetworkV4) {
        if (in_range(bits, range)) return ClientZone::LocalNetwork;
    }
    return ClientZone::Public;
}

ClientZone classify_v6(const boost::asio::ip::address_v6& address) {
    if (address.is_loopback()) return ClientZone::Localhost;
    auto bytes = address.to_bytes();
    for (std::size_t i = 0; i < kTailscaleV6Prefix.size(); ++i) {
        if (bytes[i] != kTailscaleV6Prefix[i]) return ClientZone::Public;
    }
    return ClientZone::LocalNetwork;
}

// Rows: access level; columns: localhost, local network, public.
struct LevelRow {
    std::string_view level;
    std::array<bool, 3> allowed;
};
constexpr std::array<LevelRow, 3> kLevelTable = {{
    {"localhost", {true, false, false}},
    {"local_network", {true, true, false}},
    {"public", {true, true, true}},
}};

}  // namespace

std::string_view zone_text(ClientZone zone) {
    switch (zone) {
        case ClientZone::Localhost: return "localhost";
        case ClientZone::LocalNetwork: return "local_network";
        case ClientZone::Public: break;
    }
    return "public";
}

ClientZone zone_from_text(std::string_view text) {
    if (text == "localhost") return ClientZone::Localhost;
    if (text == "local_network") return ClientZone::LocalNetwork;
    return ClientZone::Public;
}

ClientZone classify_client_zone(const boost::asio::ip::address& peer) {
    auto address = util::unmapped_address(peer);
    return address.is_v4() ? classify_v4(address.to_v4()) : classify_v6(address.to_v6());
}

bool access_level_allows_zone(std::string_view access_level, std::string_view zone) {
    // An unknown zone text gets column -1 and is refused, unlike in `zone_from_text`, where it
    // becomes public. For example "local_network" used from "public" reads column 2 of the second
    // row, which is false.
    int column = zone == "localhost" ? 0 : zone == "local_network" ? 1 : zone == "public" ? 2 : -1;
    if (column < 0) return false;
    for (const auto& row : kLevelTable) {
        if (row.level == access_level) return row.allowed[std::size_t(column)];
    }
    return false;
}

}  // namespace mirrowdale::server
