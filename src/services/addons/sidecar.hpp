#pragma once
// The child-process side of the add-ons: finding the system's Python 3, making an environment,
// installing pinned packages into it, testing a port, starting a sidecar and relaying its output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/subprocess.hpp"

namespace mirrowdale::services::addons {

inline constexpr std::string_view kSidecarLogTarget = "mirrowdale_lib::addons::sidecar";

// The wrapping of an error after what failed: `TRY_WITH(ran, run(..), failure_after("Failed to
// run pip install"))` answers "Failed to run pip install: <error>".
inline auto failure_after(std::string_view what) {
    return [what](const std::string& error) { return std::string(what) + ": " + error; };
}

// bin/python of an environment folder.
std::filesystem::path venv_python(const std::filesystem::path& venv);

// The first of "python3" and "python" whose --version output names Python 3, as the path `which`
// prints for it (or the bare name).
std::optional<std::string> find_python3();
std::expected<void, std::string> create_venv(const std::string& interpreter, const std::filesystem::path& venv);
// Accepts Python 3.10 through 3.13, from the version on standard output or standard error.
std::expected<void, std::string> check_tagger_python(const std::string& interpreter);

// pip inside the environment.  Only wheels are taken (no package's build code runs here), nothing
// is upgraded past its pin, and when `lock` names a file its hashes pin every download.
std::expected<void, std::string> pip_install_packages(const std::filesystem::path& venv,
                                                      const std::vector<std::string>& packages,
                                                      const std::optional<std::filesystem::path>& lock = std::nullopt);
std::expected<void, std::string> pip_uninstall_packages(const std::filesystem::path& venv,
                                                        const std::vector<std::string>& packages);

// Whether 127.0.0.1:port can be bound right now.
bool loopback_port_free(std::uint16_t port);

// Splits a sidecar's output into log lines: CR before LF dropped, lines cut at 65,536 bytes, and
// no empty line after a cut that ended exactly at a newline.
class LineSplitter {
public:
    static constexpr std::size_t kMaxLine = 65'536;
    explicit LineSplitter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}
    void feed(std::string_view bytes);
    void finish();

private:
    std::function<void(std::string_view)> emit_;
    std::string line_;
    bool cut_ = false;
};

// Reads a pipe to its end, logging each line as "[Addon:{id}][{stream}] {line}".  Owns the fd.
boost::asio::awaitable<void> log_sidecar_output(std::string id, std::string stream, int fd);

}  // namespace mirrowdale::services::addons
