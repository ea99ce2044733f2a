#pragma once
// The entry of the paired-server credentials in the desktop's Secret Service keyring (service
// `com.mirrowdale.app`, user "paired-server-credentials"). Every call blocks on D-Bus for at most
// its time limit: never call it on the GUI thread.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace mirrowdale::shell_logic {

struct KeyringError {
    enum class Kind {
        Unavailable,  // no Secret Service answers (no session bus, no keyring daemon, time-out)
        Failed,       // it answered with an error (a locked collection, a refused prompt)
    };
    Kind kind = Kind::Failed;
    std::string text;
};

class CredentialKeyring {
public:
    virtual ~CredentialKeyring() = default;
    // The stored secret, or nothing when there is no entry.
    virtual std::expected<std::optional<std::string>, KeyringError> read() = 0;
    virtual std::expected<void, KeyringError> write(const std::string& secret) = 0;
};

inline constexpr std::string_view kKeyringService = "com.mirrowdale.app";
inline constexpr std::string_view kKeyringUser = "paired-server-credentials";

// The keyring of the desktop session, through libsecret.
std::shared_ptr<CredentialKeyring> secret_service_keyring(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace mirrowdale::shell_logic
