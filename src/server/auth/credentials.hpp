#pragma once
// The token signing secret: one HMAC key for every bearer token, kept in the file
// `.credentials/jwt-signing-secret` of the data folder (folder 0700, file 0600, written
// atomically) and, once resolved at start-up, in memory for the life of the process.  Its whole
// content is the secret text; a generated secret is 64 lower-case hexadecimal characters.
//
// Older settings files kept the secret under the top-level key `jwt_secret` of settings.json;
// resolving moves such a secret into the credential file and removes the key, so that after a
// successful start the key is never present.  The secret itself is never logged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace mirrowdale::server {

// Every error is a readable text that start-up reports as "Failed to initialize app state: {}".
template <class T>
using CredentialResult = std::expected<T, std::string>;

std::filesystem::path signing_secret_path(const std::filesystem::path& data_dir);

// The whole file exactly as stored (no trimming), or nothing when it does not exist.  Content
// that is not UTF-8 is an error.
CredentialResult<std::optional<std::string>> read_secret_file(const std::filesystem::path& path);

// Writes privately and atomically: the folder 0700, the file 0600.
CredentialResult<void> write_secret_file(const std::filesystem::path& path, std::string_view secret);

// Reads the file back and checks it holds exactly `expected`.
CredentialResult<void> verify_secret_file(const std::filesystem::path& path, std::string_view expected);

// Removes the top-level `jwt_secret` from an already parsed settings object and rewrites the file
// (pretty-printed, atomically); a settings object without the key leaves the file untouched.
CredentialResult<void> strip_jwt_secret_from_settings(const std::filesystem::path& settings_path,
                                                      std::optional<util::json> settings);

// 32 random bytes from the operating system's generator, as 64 lower-case hex digits.
CredentialResult<std::string> generate_signing_secret();

// The start-up procedure: the legacy settings value wins and moves into the file; otherwise a
// non-empty credential file is used as it is; otherwise a new secret is generated and stored.
CredentialResult<std::string> resolve_signing_secret(const std::filesystem::path& data_dir);

}  // namespace mirrowdale::server
