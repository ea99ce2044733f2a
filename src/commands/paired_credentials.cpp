/*
 * Loads and stores the paired-server credentials through three places: a copy in memory, a private
 * file and the desktop keyring. A load asks the memory copy first, then the file, then the
 * keyring; a store checks the value, tries the keyring and falls back to the file. The memory copy
 * has its own mutex and changes only after a load or store has succeeded. The two commands wrap
 * these blocking calls in coroutines that run them on the blocking pool.
 */
#include "commands/paired_credentials.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "commands/log_target.hpp"
#include "services/media/media_files.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Three results: the text, an empty optional when the file does not exist, or an error. The
// missing file is recognised by the errno the failed open leaves behind, so nothing may come
// between the open and that test.
std::expected<std::optional<std::string>, std::string> read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read failed"));
    std::string content = text.str();
    // Checked before any parsing, so wrong bytes get their own message instead of being reported
    // as corrupt JSON.
    if (!services::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(content));
}

// Drops the parser's message on purpose of secrecy: the callers answer a fixed text that quotes
// nothing of the credentials.
std::optional<nlohmann::json> parse(const std::string& text) {
    auto parsed = util::parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string keyring_load_error(const KeyringError& error) {
    return error.kind == KeyringError::Kind::Unavailable
               ? fmt::format("OS credential store is unavailable: {}", error.text)
               : fmt::format("Could not load OS-protected credentials: {}", error.text);
}

// The chmod also runs when the folder already exists, so one with wider rights is narrowed. Only
// the last folder is changed, not its parents.
std::expected<void, std::string> prepare_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Could not create the credential directory: {}", ec.message()));
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("Could not protect the credential directory: {}", std::strerror(errno)));
    return {};
}

}  // namespace

// A portable path that is not valid UTF-8 is passed over and HOME decides; an empty HOME counts as
// unset and leads to the current folder.
fs::path paired_credentials_path(const Environment& env) {
    fs::path data;
    if (auto portable = env.get("MIRROWDALE_PORTABLE_DATA"); portable && is_valid_utf8(*portable)) {
        data = *portable;
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        data = fs::path(*home) / ".mirrowdale";
    } else {
        data = fs::path(".") / ".mirrowdale";
    }
    return data / ".credentials" / "paired-server-credentials.json";
}

// Touches neither disk nor keyring. The keyring must not be null, since load and store use it
// without a check.
PairedCredentialStore::PairedCredentialStore(fs::path file, std::shared_ptr<CredentialKeyring> keyring)
    : file_(std::move(file)), keyring_(std::move(keyring)) {}

// Returns a copy, so the lock is not held while the caller works with the value.
std::optional<nlohmann::json> PairedCredentialStore::cached() {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

void PairedCredentialStore::remember(const nlohmann::json& value) {
    std::lock_guard lock(cache_mutex_);
    cache_ = value;
}

// The order matters: the file goes only after the keyring has taken the value, so an interruption
// between the two leaves two copies and not none.
bool PairedCredentialStore::move_into_keyring(const std::string& text) {
    auto written = keyring_->write(text);
    if (!written) {
        util::log::warn(kLogTarget, "[Credentials] Could not write the OS keyring, keeping the credential file: {}",
                        written.error().text);
        return false;
    }
    // The keyring holds the value now; the clear-text fallback goes, so the secret is not left on
    // disk and a stale file can never win over a newer keyring value.
    std::error_code ec;
    // remove also returns false when there was no file, which is fine here; only a set error code
    // counts as a failure.
    if (!fs::remove(file_, ec) && ec) {
        util::log::warn(kLogTarget, "[Credentials] Could not remove the credential file after moving it into the OS keyring: {}",
                        ec.message());
        // False although the keyring has the value: store then writes the same text over the
        // leftover file, so an outdated file cannot win the next load.
        return false;
    }
    return true;
}

std::expected<void, std::string> PairedCredentialStore::write_file(const std::string& text) {
    // A bare file name has no folder of its own that could be made private.
    if (!file_.has_parent_path()) return std::unexpected(std::string("Paired-server credential path has no parent"));
    if (auto ok = prepare_folder(file_.parent_path()); !ok) return ok;
    // A private temporary file (0600 from its creation), synced and renamed over the old one.
    if (auto written = util::write_file_atomic(file_, text, util::AtomicWriteOptions{.credentials = true}); !written)
        return std::unexpected(fmt::format("Could not write stored paired-server credentials: {}", written.error()));
    return {};
}

std::expected<nlohmann::json, std::string> PairedCredentialStore::load() {
    // After the first success the file and keyring are not read again by this process, so a change
    // made from outside is not seen until a restart.
    if (auto value = cached()) return std::move(*value);

    auto text = read_file_text(file_);
    if (!text) return std::unexpected(fmt::format("Could not read stored paired-server credentials: {}", text.error()));
    std::optional<nlohmann::json> from_file;
    // An empty file counts as no file and the keyring decides. A corrupt one ends the load,
    // instead of quietly answering an older value from the keyring.
    if (*text && !(*text)->empty()) {
        from_file = parse(**text);
        if (!from_file) return std::unexpected(std::string("Stored paired-server credentials are corrupt"));
    }

    // Read even when a file was found: the outcome then only tells whether the keyring can be
    // reached, and its value is not used.
    auto secret = keyring_->read();
    // With neither a file nor a keyring entry the answer is this empty object, which is remembered
    // like any other value.
    nlohmann::json result = nlohmann::json::object();
    if (from_file) {
        if (!secret) {
            util::log::warn(kLogTarget, "[Credentials] OS keyring unavailable, using the credential file: {}",
                            secret.error().text);
        } else {
            // A file exists only when the last store could not reach the keyring: it is the newer
            // value, and it moves into the keyring now.
            move_into_keyring(util::to_compact(*from_file));
        }
        // The file's value is answered whether or not the move succeeded; after a failed move the
        // file is still there for a later start.
        result = std::move(*from_file);
    } else {
        if (!secret) return std::unexpected(keyring_load_error(secret.error()));
        if (*secret) {
            auto parsed = parse(**secret);
            if (!parsed) return std::unexpected(std::string("OS keyring credentials are corrupt"));
            result = std::move(*parsed);
        }
    }
    // Errors return earlier and are not remembered, so the next call tries again.
    remember(result);
    return result;
}

std::expected<void, std::string> PairedCredentialStore::store(const nlohmann::json& credentials) {
    if (!credentials.is_object()) return std::unexpected(std::string("Paired-server credentials must be an object"));
    if (credentials.size() > kMaxPairedCredentialMembers)
        return std::unexpected(std::string("Too many paired-server credentials"));
    const std::string text = util::to_compact(credentials);
    // Measured on the compact text that is written, and the limits themselves still pass: 128
    // members are accepted, 129 are not.
    if (text.size() > kMaxPairedCredentialBytes)
        return std::unexpected(std::string("Paired-server credential store is too large"));
    // An unchanged value needs no write, which spares the keyring when the web interface stores
    // the same object again.
    if (auto value = cached(); value && *value == credentials) return {};

    // The keyring is where the secret belongs; the private file is the fallback for a desktop
    // without a reachable keyring.
    if (!move_into_keyring(text)) {
        if (auto written = write_file(text); !written) return written;
    }
    // Reached only when the keyring or the file has taken the value. If both failed, the memory
    // copy keeps the previous one.
    remember(credentials);
    return {};
}

// Built once, and the language makes that first call thread-safe. The environment is read at that
// moment, so later changes to it do not move the file.
std::shared_ptr<PairedCredentialStore> process_credential_store() {
    static std::shared_ptr<PairedCredentialStore> store = std::make_shared<PairedCredentialStore>(
        paired_credentials_path(ProcessEnvironment()), secret_service_keyring());
    return store;
}

namespace {

// Two failures are possible: CO_TRY handles one of the blocking call itself, and the test after it
// handles the error that the store reported.
asio::awaitable<Outcome> load_credentials(std::shared_ptr<PairedCredentialStore> store) {
    auto work = [store] { return store->load(); };
    CO_TRY(loaded, co_await util::blocking(std::move(work)));
    if (!loaded) co_return std::unexpected(loaded.error());
    co_return nlohmann::ordered_json(*loaded);
}

asio::awaitable<Outcome> store_credentials(std::shared_ptr<PairedCredentialStore> store, nlohmann::json value) {
    auto work = [store, value = std::move(value)] { return store->store(value); };
    CO_TRY(stored, co_await util::blocking(std::move(work)));
    if (!stored) co_return std::unexpected(stored.error());
    co_return nullptr;
}

// The command lambdas use plain return and are therefore not coroutines, so an early error needs a
// coroutine of its own to carry it.
asio::awaitable<Outcome> answer_error(std::string error) { co_return std::unexpected(std::move(error)); }

}  // namespace

void register_credential_commands(CommandTable& table, std::shared_ptr<PairedCredentialStore> store) {
    // Decided when a command runs and not at registration, so the process-wide store is not built
    // before it is needed. A store passed in takes precedence.
    auto chosen = [store] { return store ? store : process_credential_store(); };
    table.add_async("load_paired_server_credentials", [chosen](Call&) -> asio::awaitable<Outcome> {
        return load_credentials(chosen());
    });
    table.add_async("store_paired_server_credentials", [chosen](Call& call) -> asio::awaitable<Outcome> {
        // The argument is read before the coroutine is created. The coroutine owns the value and
        // the store, and does not depend on the Call while it is suspended.
        auto value = call.arg<nlohmann::json>("credentials");
        if (!value) return answer_error(value.error());
        return store_credentials(chosen(), std::move(*value));
    });
}

}  // namespace mirrowdale::shell_logic
