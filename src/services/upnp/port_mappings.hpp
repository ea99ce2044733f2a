#pragma once
// The port mappings a server made on a gateway (the state holds them).  Each was added with a
// finite lease, so one left behind by a crash expires on its own; while the server keeps it, a
// renewer thread adds it again at half its lease.  Turning UPnP off in the network settings, and shutting down, remove
// every one of them from its gateway.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/upnp/gateway_client.hpp"

namespace mirrowdale::services::upnp {

struct KeptMapping {
    Gateway gateway;
    std::string protocol;
    std::uint16_t external_port = 0;
    std::string internal_client;
    std::uint16_t internal_port = 0;
    std::string description;
    std::uint32_t lease_seconds = 0;  // 0: the gateway gave a permanent one
};

class PortMappings {
public:
    PortMappings() = default;
    ~PortMappings();
    PortMappings(const PortMappings&) = delete;
    PortMappings& operator=(const PortMappings&) = delete;

    // Keeps a mapping that was just added (replacing one of the same protocol and port).
    void keep(KeptMapping mapping);
    // Forgets a mapping removed through the routes.
    void forget(std::string_view protocol, std::uint16_t external_port);
    std::vector<KeptMapping> kept() const;
    // Adds every kept mapping with a finite lease again; a failure is logged and the mapping kept
    // for the next round.
    void renew_now();
    // Deletes every kept mapping from its gateway and forgets it, whether or not the gateway
    // answered.  Blocks for at most one request limit per mapping.
    void remove_all();

private:
    void renewer();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<KeptMapping> mappings_;
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace mirrowdale::services::upnp
