/*
 * Holds the kept mappings in one list under a mutex and adds the leased ones again from a
 * background thread. That thread starts with the first kept mapping and sleeps until half the
 * shortest lease has passed. Requests to a gateway work on a copy of the list, or on a list
 * swapped out, so the mutex is not held while one blocks. The destructor ends the thread but sends
 * no deletions; those come from remove_all.
 */
#include "services/upnp/port_mappings.hpp"

#include <algorithm>
#include <chrono>

#include "util/log.hpp"

namespace mirrowdale::services::upnp {
namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::services::upnp";

bool same(const KeptMapping& m, std::string_view protocol, std::uint16_t port) {
    return m.protocol == protocol && m.external_port == port;
}

}  // namespace

PortMappings::~PortMappings() {
    {
        // Set under the mutex, so the renewer cannot find it false and then miss the notification
        // before it sleeps.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PortMappings::keep(KeptMapping mapping) {
    std::lock_guard lock(mutex_);
    std::erase_if(mappings_, [&](const KeptMapping& m) { return same(m, mapping.protocol, mapping.external_port); });
    mappings_.push_back(std::move(mapping));
    // Checked under the mutex, so two callers cannot both start a thread.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { renewer(); });
    wake_.notify_all();
}

void PortMappings::forget(std::string_view protocol, std::uint16_t external_port) {
    std::lock_guard lock(mutex_);
    std::erase_if(mappings_, [&](const KeptMapping& m) { return same(m, protocol, external_port); });
}

std::vector<KeptMapping> PortMappings::kept() const {
    std::lock_guard lock(mutex_);
    return mappings_;
}

void PortMappings::renew_now() {
    const auto config = gateway_config();
    for (const auto& m : kept()) {
        if (m.lease_seconds == 0) continue;
        auto renewed = add_port_mapping(m.gateway, config, m.protocol, m.external_port, m.internal_client,
                                        m.internal_port, m.description, m.lease_seconds);
        if (!renewed) {
            util::log::warn(kLogTarget, "[UPnP] Could not renew the {} mapping of port {}: {}", m.protocol,
                            m.external_port, renewed.error());
        }
    }
}

void PortMappings::remove_all() {
    std::vector<KeptMapping> taken;
    {
        std::lock_guard lock(mutex_);
        // The list is empty before the first deletion goes out, so a renewal round that starts
        // later does not find these mappings.
        taken.swap(mappings_);
    }
    const auto config = gateway_config();
    for (const auto& m : taken) {
        if (auto removed = delete_port_mapping(m.gateway, config, m.protocol, m.external_port); !removed) {
            util::log::warn(kLogTarget, "[UPnP] Could not remove the {} mapping of port {}: {}", m.protocol,
                            m.external_port, removed.error());
        } else {
            util::log::info(kLogTarget, "[UPnP] Removed the {} mapping of port {}", m.protocol, m.external_port);
        }
    }
}

void PortMappings::renewer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::uint32_t shortest = 0;
        for (const auto& m : mappings_)
            if (m.lease_seconds > 0 && (shortest == 0 || m.lease_seconds < shortest)) shortest = m.lease_seconds;
        // With no finite lease there is nothing to time; keep or the destructor ends this wait,
        // and the loop looks at the list again.
        if (shortest == 0) {
            wake_.wait(lock);
            continue;
        }
        // Leases of 3600 and 600 give a wait of 300 s. A lease of 1 halves to 0 and is raised to
        // 1, or the loop would spin.
        const auto half = std::chrono::seconds(std::max<std::uint32_t>(1, shortest / 2));
        if (wake_.wait_for(lock, half, [this] { return stopping_; })) break;
        // renew_now takes the same mutex through kept, so holding it here would deadlock.
        lock.unlock();
        renew_now();
        lock.lock();
    }
}

}  // namespace mirrowdale::services::upnp
