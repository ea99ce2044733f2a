/*
 * Runs Python, pip and `which` as captured child processes to prepare an add-on's environment, and
 * turns a sidecar's raw pipe output into log lines. Each command goes through `run_captured`,
 * which separates a command that could not run from one that ran and exited with failure; the pip
 * calls use the interpreter inside the environment, so `create_venv` must have succeeded first.
 * Output is read in chunks by `log_sidecar_output`, whose `LineSplitter` keeps the unfinished line
 * from one chunk to the next. The functions share no state beyond the file system.
 */
#include "services/addons/sidecar.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::addons {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using util::lossy_utf8;

std::string trim_space(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    // Text that is empty or all whitespace ends here, so the subtraction below never works on
    // npos.
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

std::expected<util::RunResult, std::string> run_captured(std::vector<std::string> argv) {
    util::RunOptions options;
    options.spawn.argv = std::move(argv);
    return util::run(options);
}

// Reads a whole decimal number from 0 to 255. `from_chars` takes no plus sign, hence the strip;
// text left over after the digits refuses the lot, so "13" gives 13 while "13rc1" and "256" give
// nothing.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

fs::path venv_python(const fs::path& venv) { return venv / "bin" / "python"; }

std::optional<std::string> find_python3() {
    for (std::string candidate : {"python3", "python"}) {
        auto ran = run_captured({candidate, "--version"});
        if (!ran || !ran->status.success()) continue;
        // Both streams are searched because some older interpreters print their version on
        // standard error. The check matters most for "python", which may be a Python 2.
        if ((lossy_utf8(ran->out) + lossy_utf8(ran->err)).find("Python 3") == std::string::npos) continue;
        auto which = run_captured({"which", candidate});
        if (which && which->status.success()) {
            std::string_view out = which->out;
            // Only the first line is kept; without a newline, find answers npos and substr takes
            // the whole output.
            auto line = trim_space(out.substr(0, out.find('\n')));
            if (!line.empty()) return line;
        }
        // A missing or failing `which` does not disqualify an interpreter that has just run: its
        // bare name is returned.
        return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> create_venv(const std::string& interpreter, const fs::path& venv) {
    util::log::info(kSidecarLogTarget, "[Addon] Creating venv at {} using {}", venv.string(), interpreter);
    auto created = run_captured({interpreter, "-m", "venv", venv.string()});
    TRY_WITH(ran, std::move(created), failure_after("Failed to run python -m venv"));
    if (!ran.status.success())
        return std::unexpected(fmt::format("venv creation failed: {}", trim_space(lossy_utf8(ran.err))));
    util::log::info(kSidecarLogTarget, "[Addon] venv created successfully at {}", venv.string());
    return {};
}

std::expected<void, std::string> check_tagger_python(const std::string& interpreter) {
    auto asked = run_captured({interpreter, "--version"});
    TRY_WITH(ran, std::move(asked), failure_after("Failed to inspect Python version"));
    const std::string text = lossy_utf8(ran.out) + lossy_utf8(ran.err);
    const std::string shown = trim_space(text);
    // Takes the first word that starts with a digit. "Python 3.12.4" gives the version "3.12.4",
    // whose first dot is at 1, so major is 3, the rest is "12.4" and minor is 12.
    std::istringstream words(text);
    std::string word, version;
    while (words >> word)
        if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
            version = word;
            break;
        }
    auto dot = version.find('.');
    std::optional<std::uint8_t> major, minor;
    if (!version.empty()) {
        major = parse_u8(std::string_view(version).substr(0, dot));
        if (dot != std::string::npos) {
            std::string_view rest = std::string_view(version).substr(dot + 1);
            minor = parse_u8(rest.substr(0, rest.find('.')));
        }
    }
    // A lone "3" has no dot and so no minor, and is refused here, as is any major other than 3.
    if (!major || !minor || *major != 3) return std::unexpected(fmt::format("Could not parse Python version from {}", shown));
    if (*minor < 10 || *minor > 13)
        return std::unexpected(fmt::format("Auto Tagger requires Python 3.{} through 3.{}, but {} reports {}", 10, 13,
                                           interpreter, shown));
    return {};
}

std::expected<void, std::string> pip_install_packages(const fs::path& venv, const std::vector<std::string>& packages,
                                                      const std::optional<fs::path>& lock) {
    // pip treats an install without requirements as an error, so an empty list succeeds without
    // running it.
    if (packages.empty()) {
        util::log::info(kSidecarLogTarget, "[Addon] No Python dependencies to install");
        return {};
    }
    const std::string python = venv_python(venv).string();
    util::log::info(kSidecarLogTarget, "[Addon] Installing deps via {}: [\"{}\"]", python,
                    fmt::join(packages, "\", \""));
    // Wheels only: a source distribution would run its own build code on this machine.  No
    // --upgrade: a pin is a pin.  With a lock, every file pip takes must match a recorded hash.
    std::vector<std::string> argv = {python, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                     "--only-binary", ":all:"};
    // With a lock, the package names are not passed to pip: the file alone decides what is
    // installed. Since --no-deps stops pip from resolving dependencies, the lock must list the
    // indirect ones too.
    if (lock) {
        argv.insert(argv.end(), {"--require-hashes", "--no-deps", "-r", lock->string()});
    } else {
        argv.insert(argv.end(), packages.begin(), packages.end());
    }
    TRY_WITH(ran, run_captured(std::move(argv)), failure_after("Failed to run pip install"));
    if (!ran.status.success())
        return std::unexpected(fmt::format("pip install failed: {}", trim_space(lossy_utf8(ran.err))));
    util::log::info(kSidecarLogTarget, "[Addon] Dependencies installed successfully");
    return {};
}

// The list must not be empty, as pip refuses an uninstall without names. The -y answers the
// confirmation that pip would otherwise ask for.
std::expected<void, std::string> pip_uninstall_packages(const fs::path& venv, const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {venv_python(venv).string(), "-m", "pip", "uninstall", "-y"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    TRY_WITH(ran, run_captured(std::move(argv)), failure_after("Failed to run pip uninstall"));
    if (!ran.status.success())
        return std::unexpected(fmt::format("pip uninstall failed: {}", trim_space(lossy_utf8(ran.err))));
    return {};
}

bool loopback_port_free(std::uint16_t port) {
    // Close-on-exec keeps a child started by another thread at this moment from inheriting the
    // socket and holding the port after the close below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // The sidecar's server sets this too, so a port in TIME_WAIT counts as free, as it is for it.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is the whole test: the socket never listens, and closing it gives the port back. Any
    // bind error, not just a port in use, counts as not free.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A line may arrive over several calls, since `line_` and `cut_` persist between them. The view
// given to `emit_` points into `line_`, which is cleared right after, so the receiver must copy
// what it keeps.
void LineSplitter::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            while (line_.ends_with('\r')) line_.pop_back();
            // After exactly 65,536 bytes and a newline, the cut has already emitted the text and
            // only an empty rest remains, which is skipped. A genuine blank line has `cut_` false
            // and is emitted.
            if (!(line_.empty() && cut_)) emit_(line_);
            line_.clear();
            cut_ = false;
            continue;
        }
        line_.push_back(c);
        // Bounds the memory used for output that has no newlines: a line of 70,000 bytes comes out
        // as 65,536 and then 4,464.
        if (line_.size() >= kMaxLine) {
            emit_(line_);
            line_.clear();
            cut_ = true;
        }
    }
}

// Emits the last line when the output ended without a newline; calling it again emits nothing.
void LineSplitter::finish() {
    if (!line_.empty()) emit_(line_);
    line_.clear();
}

// The strings are taken by value so they live in the coroutine's frame, where the lambda's
// references to them stay valid across each wait.
asio::awaitable<void> log_sidecar_output(std::string id, std::string stream, int fd) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(executor, fd);
    LineSplitter lines([&](std::string_view line) {
        // A cut can fall inside a multi-byte character, so a piece need not be valid UTF-8 even
        // when the sidecar's output is.
        util::log::info(kSidecarLogTarget, "[Addon:{}][{}] {}", id, stream, lossy_utf8(line));
    });
    std::array<char, 8192> chunk;
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (n > 0) lines.feed(std::string_view(chunk.data(), n));
        // End of file comes only once every copy of the pipe's write end is closed, including
        // those inherited by the sidecar's own children.
        if (ec == asio::error::eof) break;
        if (ec) {
            util::log::warn(kSidecarLogTarget, "[Addon:{}][{}] Failed to read sidecar output: {}", id, stream,
                            ec.message());
            co_return;
        }
    }
    lines.finish();
}

}  // namespace mirrowdale::services::addons
