#pragma once
// Which remote server the web interface's /remote requests go to: a base URL, an optional
// fallback base used only when the first gives no HTTP answer, and the bearer token of the device
// credential this desktop holds there.  In memory only; the shell's `set_remote_proxy` command is
// its one writer.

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

    // The certificates https:// bases are checked against: the system's trust store unless a file
    // of PEM certificates is named here (tests name their own authority).
    std::optional<std::string> ca_file() const {
        std::shared_lock lock(mutex_);
        return ca_file_;
    }
    void set_ca_file(std::optional<std::string> file) {
        std::unique_lock lock(mutex_);
        ca_file_ = std::move(file);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<RemoteProxyConfig> config_;
    std::optional<std::string> ca_file_;
};

// The setting of this process, made on first use: empty until the shell sets it.
RemoteProxySetting& remote_proxy_setting();

// Whether a base URL sends the token in the clear over a network: "http://" to a host that is not
// loopback or a private (RFC 1918, link-local, unique-local) address.
bool is_cleartext_outside_private(std::string_view base_url);

}  // namespace mirrowdale::services::remote
