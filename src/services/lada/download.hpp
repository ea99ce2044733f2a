#pragma once
// HTTPS downloads of the restoration add-on's release files: certificate-checked TLS only (also
// after redirects), a connect limit and a whole-request limit, and the installation's cancel flag
// seen within 500 ms while waiting for the server or for data.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::services::lada {

struct LadaDownloadClient {
    // Added trust root (tests' own CA); the system's roots otherwise.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_limit{30};
    std::chrono::seconds total_limit{1800};
};

struct DownloadHooks {
    // Runs once the answer's head is in, before any body byte is handed over; `exact_length` is set
    // when the server stated the body's length.  An error stops the download with that message.
    std::function<std::optional<std::string>(std::optional<std::uint64_t> exact_length)> on_head;
    // Each body chunk as it arrives.
    std::function<std::optional<std::string>(std::string_view chunk)> on_chunk;
    // The message for a transfer error once the body had started ("Failed to read {}: {}").
    std::function<std::string(std::string_view error)> read_error;
    // The message for an answer whose status is 400 or above, from that status; the transfer's
    // own message otherwise.
    std::function<std::string(long status)> http_error;
};

// "Failed to download {label}: {}", "{label} download redirected away from HTTPS",
// "LADA installation was cancelled", or a hook's own message.
std::expected<void, std::string> lada_download(const LadaDownloadClient& client, const std::string& url,
                                               std::string_view label, const std::atomic<bool>& cancel,
                                               const DownloadHooks& hooks);

}  // namespace mirrowdale::services::lada
