#pragma once
// The machine's own address on the network it reaches the outside through, for URLs handed to
// other devices (pairing codes, share links, casting).  Only IPv4 is considered.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "util/json.hpp"

namespace mirrowdale::server {

// The source address the routing table picks for outside traffic, or nothing when there is no
// route.  A UDP connect only chooses the route: nothing is sent, nothing is waited for.
std::optional<std::string> detect_local_ip();
// The same towards a given address (tests aim it at loopback).
std::optional<std::string> detect_local_ip_towards(const boost::asio::ip::address_v4& target);

// {"hostname": ..., "local_ip": ..., "port": ...}; `hostname` is what the `hostname` program
// prints, trimmed, or null when it cannot be run.  Starts a child process: blocking-pool work.
util::json collect_network_info(std::uint16_t port);

}  // namespace mirrowdale::server
