#pragma once
// The paired-server credentials: one JSON object that the web interface keeps for reaching its
// paired remote servers. The desktop side does not read its members; it bounds its size, keeps it
// in the desktop keyring, and remembers the last value of this process.
//
// The tokens are secrets, so they live in clear text on disk only while the keyring cannot be
// reached: a store writes the keyring and removes the fallback file; only when the keyring
// refuses does it write a private file of the data folder instead (0600 in a 0700 folder, written
// atomically) with a Warn line. A file therefore always holds the newest value: a load answers it
// when there is one (and moves it into the keyring when that is reachable again), otherwise the
// keyring's value. A keyring that cannot be reached only fails a load that has no file to go by.
// The secret text never reaches a log line.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell_logic/credential_keyring.hpp"
#include "shell_logic/dispatcher.hpp"
#include "shell_logic/environment.hpp"

namespace mirrowdale::shell_logic {

inline constexpr std::size_t kMaxPairedCredentialMembers = 128;
inline constexpr std::size_t kMaxPairedCredentialBytes = 262'144;

// `.credentials/paired-server-credentials.json` of the data folder: MIRROWDALE_PORTABLE_DATA when
// set, else ~/.mirrowdale, else ./.mirrowdale.
std::filesystem::path paired_credentials_path(const Environment& env);

class PairedCredentialStore {
public:
    PairedCredentialStore(std::filesystem::path file, std::shared_ptr<CredentialKeyring> keyring);

    // Both block on the file system and D-Bus: call them off the GUI and async threads.
    std::expected<nlohmann::json, std::string> load();
    std::expected<void, std::string> store(const nlohmann::json& credentials);

    const std::filesystem::path& file() const { return file_; }

private:
    std::optional<nlohmann::json> cached();
    void remember(const nlohmann::json& value);
    // Writes the keyring and removes the file; false (with a Warn line) when either fails.
    bool move_into_keyring(const std::string& text);
    std::expected<void, std::string> write_file(const std::string& text);

    std::filesystem::path file_;
    std::shared_ptr<CredentialKeyring> keyring_;
    std::mutex cache_mutex_;
    std::optional<nlohmann::json> cache_;
};

// The store of this process: the data folder's file and the session's keyring, made on first use.
std::shared_ptr<PairedCredentialStore> process_credential_store();

// `load_paired_server_credentials` and `store_paired_server_credentials`. They run as tasks, their
// file and keyring work on the blocking pool, so a slow keyring never holds the window.
void register_credential_commands(CommandTable& table,
                                  std::shared_ptr<PairedCredentialStore> store = nullptr);

}  // namespace mirrowdale::shell_logic
