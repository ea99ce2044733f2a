/*
 * Converts mapped IPv6 addresses to IPv4; is_v6 is tested first because to_v6 throws on IPv4.
 */
#include "util/ip_address.hpp"

namespace mirrowdale::util {

boost::asio::ip::address unmapped_address(const boost::asio::ip::address& peer) {
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
    return peer;
}

}  // namespace mirrowdale::util
