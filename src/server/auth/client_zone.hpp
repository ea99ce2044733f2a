#pragma once
// Client zones: how far away a request's peer is — the host machine itself, the local network
// (private ranges and the Tailscale range), or anywhere else.  Access levels of credentials name
// the zones they may be used from.

#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace mirrowdale::server {

enum class ClientZone { Localhost, LocalNetwork, Public };

// "localhost", "local_network" or "public".
std::string_view zone_text(ClientZone zone);
// The inverse of `zone_text`; any other text is the public zone.
ClientZone zone_from_text(std::string_view text);

// The zone of a peer address.  IPv4-mapped IPv6 addresses count as their IPv4 address; the
// IPv4-compatible form (without the ffff group) does not.
ClientZone classify_client_zone(const boost::asio::ip::address& peer);

// Whether a credential of `access_level` may be used from `zone`; exact, case-sensitive texts.
bool access_level_allows_zone(std::string_view access_level, std::string_view zone);

}  // namespace mirrowdale::server
