#pragma once
// A small UPnP Internet Gateway Device client: SSDP search over UDP multicast, the gateway's
// device description over HTTP, and SOAP calls to its WANIPConnection (or WANPPPConnection)
// service.  Every exchange has a time limit and a cap on the size of what it reads.  The control
// URL must lie on the address that answered the search: a description that sends the calls to
// another host is refused, so an answer on the LAN cannot point the desktop at an arbitrary
// machine.  All calls block; run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirrowdale::services::upnp {

struct GatewayConfig {
    // Where the search goes: the SSDP multicast group, or (in tests) a gateway stand-in.
    std::string discovery_address = "239.255.255.250";
    std::uint16_t discovery_port = 1900;
    std::chrono::milliseconds search_limit{10'000};
    // Each HTTP exchange with the gateway: connect, send, and read the whole answer.
    std::chrono::milliseconds request_limit{5'000};
    // Lease asked for each mapping; it is renewed at half of it while the mapping is kept.
    std::uint32_t lease_seconds = 3600;
};

// The configuration of this process (the defaults until something sets another).
GatewayConfig gateway_config();
void set_gateway_config(GatewayConfig config);

struct Gateway {
    std::string addr;         // "192.168.1.1:5000": host and port of the description
    std::string root_url;     // the description's URL, as found in the search answer
    std::string control_url;  // absolute URL of the connection service's control point
    std::string service_type;
    // Parts of the control URL.
    std::string host;
    std::uint16_t port = 80;
    std::string control_path;
};

struct MappingEntry {
    std::string remote_host;
    std::uint16_t external_port = 0;
    std::string protocol;
    std::uint16_t internal_port = 0;
    std::string internal_client;
    bool enabled = false;
    std::string description;
    std::uint32_t lease_duration = 0;
};

std::expected<Gateway, std::string> search_gateway(const GatewayConfig& config);

// The gateway's answer to a parsed description: its connection service, checked against the
// address that answered the search.  Exposed for the description tests.
std::expected<Gateway, std::string> gateway_from_description(std::string_view location, std::string_view responder,
                                                             std::string_view description);

std::expected<std::string, std::string> get_external_ip(const Gateway& gateway, const GatewayConfig& config);

// Adds the mapping with the configured lease; a gateway that takes permanent mappings only (error
// 725) gets one with lease 0.  The result is the lease the gateway accepted.
std::expected<std::uint32_t, std::string> add_port_mapping(const Gateway& gateway, const GatewayConfig& config,
                                                           std::string_view protocol, std::uint16_t external_port,
                                                           std::string_view internal_client,
                                                           std::uint16_t internal_port, std::string_view description,
                                                           std::uint32_t lease_seconds);

std::expected<void, std::string> delete_port_mapping(const Gateway& gateway, const GatewayConfig& config,
                                                     std::string_view protocol, std::uint16_t external_port);

std::expected<MappingEntry, std::string> get_mapping_entry(const Gateway& gateway, const GatewayConfig& config,
                                                           std::uint32_t index);

}  // namespace mirrowdale::services::upnp
