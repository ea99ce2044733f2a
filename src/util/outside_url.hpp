#pragma once
// The one check every server-side fetch of an address a client chose goes through: an http or
// https address whose host resolves only to addresses on the public internet.  The machine
// itself (every loopback and unspecified form: 127.1, 2130706433, 0x7f.1, 0177.0.0.1, 0, [::],
// ::ffff:127.0.0.1 ...), the local network (private, link-local, carrier-grade NAT, unique-local),
// multicast and the reserved ranges are refused, and so is every address of the machine's own
// network interfaces, public ones included (an address on an interface reaches the machine as
// loopback does), and so is every address the route table delivers on the machine without an
// interface listing it, so a client cannot make the server fetch what only the server may reach.
// Names are resolved here and the addresses found are handed back:
// the fetch connects to those and no others, so a name that answers differently a moment later
// changes nothing.
//
// Every refusal has the one text `kRefusedUrlText`: a client learns nothing of why (bad scheme,
// unknown name, closed port, a refused address), so it cannot map the machine or its network.
//
// Features that reach the local network by design (a remote server or cast device the user set
// up at the desk, the add-ons on loopback) do not use this check; the remote server's forwarding
// refuses the machine's own network addresses (`is_own_address`) and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace mirrowdale::util {

// The answer to every address that is refused, whatever the reason.
inline constexpr std::string_view kRefusedUrlText = "This address cannot be fetched";

// An http or https address split for checking.  `host` is lower-case, without brackets.
struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::uint16_t port = 0;  // the default port of the scheme when none is written
};

// Splits `url`; nothing unless it is an absolute http or https address without control
// characters, with a host made of the characters a host may hold (no percent-escapes, spaces,
// backslashes or IPv6 zone ids), and a port from 1 to 65535 when one is written.
std::optional<WebUrl> parse_web_url(std::string_view url);

// The address a host written as a number means, in every form the system's resolver accepts:
// dotted IPv4 with one to four parts in decimal, octal or hexadecimal (127.1, 0x7f.1, 0177.0.0.1,
// 2130706433) and IPv6 literals.  Nothing for a name.
std::optional<boost::asio::ip::address> numeric_host_address(std::string_view host);

// Whether `address` lies on the public internet.  IPv6 forms that carry an IPv4 address (mapped,
// compatible, NAT64, 6to4) are judged by it.
bool is_public_address(const boost::asio::ip::address& address);

// Whether `address` belongs to this machine: an address of one of its network interfaces as they
// stand now (read afresh at every call, so an address added while the program runs counts), or
// an IPv6 form that carries such an IPv4 address.
bool is_own_address(const boost::asio::ip::address& address);

// Whether the kernel's route table delivers `address` on this machine, listed on an interface or
// not: a prefix routed to the machine itself (`ip route add local 11.78.0.0/24 dev lo`, as some
// routed prefixes, VPN and container set-ups have) reaches it as loopback does.  Asked afresh at
// every call; an IPv6 form that carries an IPv4 address is judged by that address.  When the
// kernel cannot be asked the answer is yes.
bool is_local_by_route(const boost::asio::ip::address& address);

// A checked address: where to connect, and nothing else.
struct CheckedUrl {
    WebUrl url;
    std::vector<boost::asio::ip::address> addresses;  // never empty
};

// Parses `url`, resolves its host (blocking) and refuses it unless every address it resolves to is
// public and none is the machine's own.  The error is always `kRefusedUrlText`.
std::expected<CheckedUrl, std::string> check_outside_url(std::string_view url);

// The same for a host alone (a proxy's CONNECT line, a request already split): its checked addresses.
std::expected<std::vector<boost::asio::ip::address>, std::string> check_outside_host(std::string_view host);

}  // namespace mirrowdale::util
