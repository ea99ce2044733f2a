#pragma once
// The UPnP gateway stand-in of upnp_gateway.py, run as a child process on 127.0.0.1: SSDP on a UDP
// port of its own, the description and control point over HTTP, a real mapping table and a record
// of every SOAP call.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "services/upnp/gateway_client.hpp"
#include "util/json.hpp"

namespace mirrowdale::testing {

class UpnpGatewayStandIn {
public:
    explicit UpnpGatewayStandIn(const std::filesystem::path& dir);
    ~UpnpGatewayStandIn();
    UpnpGatewayStandIn(const UpnpGatewayStandIn&) = delete;
    UpnpGatewayStandIn& operator=(const UpnpGatewayStandIn&) = delete;

    // A configuration that searches this stand-in, with short limits.
    services::upnp::GatewayConfig config() const;
    // One of the modes listed in upnp_gateway.py.
    void mode(std::string_view mode);
    // The SOAP calls so far: [{"action", "args"}].
    util::json calls() const;
    std::uint16_t http_port() const { return http_port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t udp_port_ = 0;
    std::uint16_t http_port_ = 0;
};

}  // namespace mirrowdale::testing
