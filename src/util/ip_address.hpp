#pragma once
// Peer addresses as the peer means them.

#include <boost/asio/ip/address.hpp>

namespace mirrowdale::util {

// An IPv4-mapped IPv6 address ("::ffff:a.b.c.d") is its IPv4 address; every other address is
// itself.  A dual-stack listener reports IPv4 peers in the mapped form.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& peer);

}  // namespace mirrowdale::util
