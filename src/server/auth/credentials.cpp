/*
 * Finds or creates the token signing secret at start-up and keeps its file and settings.json in
 * step. `resolve_signing_secret` drives the other functions: it parses the settings, then tries
 * the legacy key, the credential file and a fresh secret, in that order. Errors travel up as text,
 * and the first one ends the whole procedure without a secret.
 */
#include "server/auth/credentials.hpp"

#include "db/settings_store.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/atomic_file.hpp"
#include "util/try.hpp"

namespace mirrowdale::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotVerified = "stored signing credential could not be verified";

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = std::uint8_t(text[i]);
        // The lead byte fixes the length of the sequence. Length 0 marks bytes that cannot start
        // one: continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1 (which could only begin overlong
        // forms) and everything from 0xF5 up.
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        // Keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask 0x0F,
        // so c starts at 2, becomes 0x82 and ends as 0x20AC.
        std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cont = std::uint8_t(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The file's bytes, nothing when it does not exist, or the operating system's description of
// the failure.
CredentialResult<std::optional<std::string>> read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as "nothing". Any other failure, such as denied permission,
        // must stay an error, or `resolve_signing_secret` would take an unreadable secret for an
        // absent one and replace it.
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), std::strerror(errno)));
    }
    std::string content;
    std::array<char, 8192> chunk{};
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because `close` may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), std::strerror(err)));
        }
        if (n == 0) break;
        content.append(chunk.data(), std::size_t(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(content)};
}

// The parsed settings object, or nothing when settings.json does not exist.
CredentialResult<std::optional<util::json>> read_settings(const fs::path& settings_path) {
    TRY(text, read_whole_file(settings_path));
    if (!text) return std::optional<util::json>{};
    if (!is_valid_utf8(*text)) {
        return std::unexpected(fmt::format("{} is not valid UTF-8", settings_path.filename().string()));
    }
    TRY(parsed, util::parse_json(*text));
    if (!parsed.is_object()) return std::unexpected(std::string("settings.json is not a JSON object"));
    return std::optional<util::json>{std::move(parsed)};
}

// Stores `secret`, reads it back and drops any legacy key from the settings: the three steps
// every newly placed secret goes through.
CredentialResult<void> place_secret(const fs::path& secret_path, const fs::path& settings_path,
                                    const std::optional<util::json>& settings, std::string_view secret) {
    // The settings copy is dropped last. If the write or the read-back fails, a legacy key is
    // still in settings.json and the next start can move it again.
    if (auto ok = write_secret_file(secret_path, secret); !ok) return ok;
    if (auto ok = verify_secret_file(secret_path, secret); !ok) return ok;
    return strip_jwt_secret_from_settings(settings_path, settings);
}

}  // namespace

fs::path signing_secret_path(const fs::path& data_dir) { return data_dir / ".credentials" / "jwt-signing-secret"; }

CredentialResult<std::optional<std::string>> read_secret_file(const fs::path& path) {
    auto content = read_whole_file(path);
    if (!content) return content;
    if (*content && !is_valid_utf8(**content)) {
        return std::unexpected(fmt::format("{} does not contain valid UTF-8", path.filename().string()));
    }
    return content;
}

CredentialResult<void> write_secret_file(const fs::path& path, std::string_view secret) {
    return util::write_file_atomic(path, secret, util::AtomicWriteOptions{.credentials = true});
}

CredentialResult<void> verify_secret_file(const fs::path& path, std::string_view expected) {
    TRY(content, read_secret_file(path));
    // A file that is missing right after the write fails in the same way as one with other
    // content. The message carries neither text, so the secret does not leak into an error.
    if (!content || *content != expected) return std::unexpected(std::string(kNotVerified));
    return {};
}

CredentialResult<void> strip_jwt_secret_from_settings(const fs::path& settings_path,
                                                      std::optional<util::json> settings) {
    // Without the key there is nothing to remove, so neither the lock nor the file is touched.
    if (!settings || !settings->is_object() || !settings->contains("jwt_secret")) return {};
    // Re-read under the settings lock so that no change made since `settings` was read is lost;
    // the settings writer leaves `jwt_secret` out of what it writes.
    auto lock = db::settings::lock_settings_file();
    auto dir = settings_path.parent_path();
    auto current = db::settings::read_settings_file(dir);
    // The key may have gone between the caller's read and the lock; then no rewrite is needed.
    if (!current.is_object() || !current.contains("jwt_secret")) return {};
    return db::settings::save_settings_file(dir, current);
}

CredentialResult<std::string> generate_signing_secret() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes reports success only with 1. On any other result the buffer may still be all
    // zeros, so it must not become a key.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) {
        return std::unexpected(std::string("the system's random generator failed"));
    }
    std::string hex;
    hex.reserve(64);
    // Two digits with a leading zero for each byte (10 becomes "0a"), which keeps the length at
    // 64.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

CredentialResult<std::string> resolve_signing_secret(const fs::path& data_dir) {
    const fs::path secret_path = signing_secret_path(data_dir);
    const fs::path settings_path = data_dir / "settings.json";

    // Read before any secret is written: a settings.json that cannot be read or parsed stops the
    // procedure here, rather than hiding a legacy key and letting a new secret take its place.
    TRY(settings, read_settings(settings_path));

    if (settings) {
        auto legacy = settings->find("jwt_secret");
        // An empty or non-string legacy value is not used as a key and falls through to the steps
        // below, which still remove it from the settings.
        if (legacy != settings->end() && legacy->is_string() && !legacy->get<std::string>().empty()) {
            std::string secret = legacy->get<std::string>();
            TRY_OK(place_secret(secret_path, settings_path, settings, secret));
            return secret;
        }
    }

    TRY(stored, read_secret_file(secret_path));
    // An empty credential file is treated like a missing one, so the HMAC key is never empty.
    if (stored && !stored->empty()) {
        TRY_OK(strip_jwt_secret_from_settings(settings_path, settings));
        return std::move(*stored);
    }

    // Reached only when neither place holds a usable secret. Tokens signed with an earlier secret
    // stop verifying from here on.
    auto fresh = generate_signing_secret();
    if (!fresh) return fresh;
    TRY_OK(place_secret(secret_path, settings_path, settings, *fresh));
    return fresh;
}

}  // namespace mirrowdale::server
