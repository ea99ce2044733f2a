#pragma once
// Which remote server the web interface's /remote requests go to: a base URL, an optional
// fallback base used only when the first gives no HTTP answer, and the bearer token of the device
// credential this desktop holds there.  In memory only, one per state; the shell's
// `set_remote_proxy` command is its one writer.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace mirrowdale::services::remote {

struct RemoteProxyConfig {
    std::string url;
    std::optional<std::string> fallback_url;
    std::optional<std::string> token;
};

class RemoteProxySetting {
public:
    std::optional<RemoteProxyConfig> get() const {
        std::shared_lock lock(mutex_);
        return config_;
    }
    void set(std::optional<RemoteProxyConfig> config) {
        std::unique_lock lock(mutex_);
        config_ = std::move(config);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<RemoteProxyConfig> config_;
};

// The certificates https:// remote servers are checked against: the system's trust store unless
// a file of PEM certificates is named here (tests name their own authority).  One per process.
std::optional<std::string> remote_ca_file();
void set_remote_ca_file(std::optional<std::string> file);

// Whether a base URL sends the token in the clear over a network: "http://" to a host that is not
// loopback or a private (RFC 1918, link-local, unique-local) address.
bool is_cleartext_outside_private(std::string_view base_url);

}  // namespace mirrowdale::services::remote
