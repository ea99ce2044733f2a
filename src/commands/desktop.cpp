/*
 * Carries out desktop actions for the page by starting external programs. Copying an image
 * downloads it, works out its type from its first bytes and pipes it into one clipboard tool after
 * another, with both slow steps on the blocking pool. Showing a folder cuts the parent out of the
 * path text, checks it and passes it to the opener as a URI. The context menu command only checks
 * its arguments.
 */
#include "commands/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "commands/log_target.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"
#include "util/sigpipe_block.hpp"
#include "util/subprocess.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoClipboardTool = "No clipboard tool available (install wl-copy or xclip)";

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using util::SigpipeBlock;

// Writes all of `data` or returns false. The descriptor is made non-blocking so that a tool which
// stops reading cannot hold the thread in write() past the deadline.
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // With SIGPIPE blocked, a tool that closes its input early makes write() fail with EPIPE, and
    // the function returns false instead of the signal ending the process.
    SigpipeBlock block;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Reached when the pipe is full. The remainder is cut to whole milliseconds, so 0.4 ms
        // left counts as none. The result of poll() is not needed: the next write() shows whether
        // there is room, and this check ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

bool run_clipboard_tool(std::vector<std::string> argv, std::string_view data, std::chrono::milliseconds limit) {
    util::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    spawn.stdin_pipe = true;
    auto child = util::spawn(spawn);
    if (!child) return false;
    // One deadline covers both writing and exiting: with a limit of 10000 ms, a tool that takes
    // 9000 ms to read the image has 1000 ms left to end.
    const auto deadline = Clock::now() + limit;
    int in = child->take_stdin();
    // The descriptor is closed right after this, before the wait, because a tool that reads to end
    // of file would otherwise never finish.
    bool written = write_all(in, data, deadline);
    ::close(in);
    if (!written) return false;  // the handle's end kills the tool
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    return status && status->success();
}

// `call` is used only before the first suspension; what the later steps need is copied or moved
// into their closures. A failed download is an error of the command, whereas a failed copy is a
// normal answer with `success` false.
asio::awaitable<Outcome> copy_image_to_clipboard(Call& call, DesktopCommandOptions options) {
    auto url = call.arg<std::string>("imageUrl");
    if (!url) co_return std::unexpected(url.error());
    auto fetch = [url = *url, limits = options.fetch] { return fetch_image(url, limits); };
    CO_TRY(body, co_await util::blocking(std::move(fetch)));
    if (!body) co_return std::unexpected(body.error());
    auto copy = [image = std::move(*body), tools = options.clipboard_tools, limit = options.clipboard_tool_limit] {
        return copy_to_clipboard_tools(tools, sniff_image_mime(image), image, limit);
    };
    auto copied = co_await util::blocking(std::move(copy));
    nlohmann::ordered_json answer;
    // A copy step that could not run and tools that all failed look the same to the page: both
    // give the one message.
    answer["success"] = copied && *copied;
    if (!answer["success"].get<bool>()) answer["error"] = kNoClipboardTool;
    co_return answer;
}

Outcome show_in_folder(Call& call, const std::string& opener) {
    TRY(path, call.arg<std::string>("path"));
    auto folder = parent_folder_text(path);
    if (folder.empty()) return nullptr;
    // The opener gets a folder, never a file it might run or open in some application, and a
    // URI, so a name beginning with '-' cannot pass for one of its options.
    if (folder.front() != '/' || !is_directory(folder)) {
        util::log::warn(kLogTarget, "[Desktop] Not showing {}: it is not an existing folder", util::escape_log_text(folder));
        return nullptr;
    }
    util::SpawnOptions spawn;
    spawn.argv = {opener, file_uri(folder)};
    spawn.stdout_mode = util::Output::Inherit;
    spawn.stderr_mode = util::Output::Inherit;
    auto child = util::spawn(spawn);
    if (!child) return std::unexpected(child.error());
    // The opener may hand over to a file manager and end at once, or stay: either way it is
    // reaped without holding the answer back.
    std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
    return nullptr;
}

Outcome show_image_context_menu(Call& call) {
    // Checks only the shape of the options. The fields are read for their types and dropped, and
    // the returned true merely marks success.
    auto options = call.arg_with<bool>("options", [](const nlohmann::json& v) -> Read<bool> {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ImageContextMenuOptions"));
        TRY_OK(read_optional_field<std::string>(v, "imageUrl"));
        TRY_OK(read_optional_field<std::string>(v, "filePath"));
        TRY_OK(read_optional_field<bool>(v, "isVideo"));
        return true;
    });
    if (!options) return std::unexpected(options.error());
    util::log::info(kLogTarget, "Context menu requested - frontend should handle this");
    return nullptr;
}

}  // namespace

// Works on the text alone, without touching the disk. "/a/b//" loses its trailing slashes and
// gives "/a"; "/a//b" is cut to "/a/" and trimmed to "/a"; "/clip" gives "/"; a bare "clip" has no
// parent and gives an empty string.
std::string parent_folder_text(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (path.empty() || path == "/") return {};
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    auto parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent);
}

std::string file_uri(std::string_view absolute_path) {
    std::string uri = "file://";
    // Bytes are taken as unsigned so that those above 0x7F format as two hex digits: a space
    // becomes %20, and a two-byte UTF-8 letter becomes two escapes.
    for (unsigned char c : absolute_path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) uri += static_cast<char>(c);
        else uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

bool copy_to_clipboard_tools(const std::vector<std::vector<std::string>>& tools, std::string_view mime,
                             std::string_view data, std::chrono::milliseconds limit) {
    // Each argv is a copy, since the MIME type is appended to it: {"wl-copy", "--type"} becomes
    // "wl-copy --type image/png". The limit starts afresh for each tool, so two tools that hang
    // take twice as long.
    for (auto argv : tools) {
        argv.emplace_back(mime);
        if (run_clipboard_tool(std::move(argv), data, limit)) return true;
    }
    return false;
}

void register_desktop_commands(CommandTable& table, DesktopCommandOptions options) {
    table.add_async("copy_image_to_clipboard", [options](Call& call) -> asio::awaitable<Outcome> {
        return copy_image_to_clipboard(call, options);
    });
    table.add_task("show_in_folder", [opener = options.opener](Call& call) { return show_in_folder(call, opener); });
    table.add_task("show_image_context_menu", show_image_context_menu);
}

}  // namespace mirrowdale::shell_logic
