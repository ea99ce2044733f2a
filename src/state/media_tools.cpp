/*
 * Decides whether a media path named by a client may be used, and runs media tools a few at a
 * time. The path check gathers the watched folders the client may see from every open library,
 * compares the path with them as text, then resolves it on disk and compares again; the awaitable
 * versions run that check on the blocking pool. Tool runs share one process-wide channel of slots:
 * a slot is taken before the job is queued and given back when the coroutine ends.
 */
#include "state/media_tools.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/watched_path.hpp"
#include "state/lookups.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::ApiError;
using util::ApiResult;

// Both forms are kept because a client may name a file through either; only `resolved` can admit
// the final path.
struct WatchedFolder {
    fs::path written;                  // as stored, made absolute and normal
    std::optional<fs::path> resolved;  // links followed; none when it cannot be resolved now
};

// With a null buffer realpath allocates the result with malloc, hence the `free` deleter. It also
// fails when the path does not exist, so nothing is returned then.
std::optional<fs::path> resolve(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

// Works on the text alone: "/m/a/../b" becomes "/m/b" even if "/m/a" is a link to somewhere else.
fs::path lexical(const fs::path& path) { return fs::path(path).lexically_normal(); }

// The watched folders of every open library that the client may see.
ApiResult<std::vector<WatchedFolder>> visible_folders(const state::AppState& state,
                                                      const std::optional<asio::ip::tcp::endpoint>& peer) {
    std::vector<WatchedFolder> folders;
    // One library that cannot be read fails the whole call, instead of quietly shortening the
    // list.
    for (const auto& library : state->libraries->all_libraries()) {
        TRY(visible, state::client_visible_directories(state, peer, *library));
        TRY_WITH(connection, library->pool.get(), util::pool_error);
        auto statement = connection->prepare("SELECT id, path FROM watch_directories");
        if (!statement)
            return std::unexpected(
                ApiError::internal(fmt::format("Failed to query watch directories: {}", statement.error())));
        std::vector<std::string> paths;
        for (;;) {
            auto row = statement->step();
            if (!row)
                return std::unexpected(
                    ApiError::internal(fmt::format("Failed to read watch directories: {}", row.error())));
            if (!*row) break;
            if (!visible.admits(statement->column_int64(0))) continue;
            paths.push_back(statement->column_string(1));
        }
        for (auto& path : paths) {
            // An empty or relative stored path gives no folder, so it can admit nothing.
            if (path.empty() || path.front() != '/') continue;
            folders.push_back({lexical(path), std::nullopt});
        }
    }
    // Resolved with no connection held: a folder on a hanging drive must not hold one hostage.
    for (auto& folder : folders) folder.resolved = resolve(folder.written.string());
    return folders;
}

using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A counting semaphore: each buffered message is a taken slot. With three in the buffer, a fourth
// send waits until a receive makes room.
SlotChannel& tool_slots() {
    static SlotChannel channel(util::blocking_pool().get_executor(), kMediaToolSlots);
    return channel;
}

// Gives one slot back on destruction if it holds one. Moving clears the source, so a slot is never
// returned twice.
struct ToolSlot {
    ToolSlot() = default;
    ToolSlot(ToolSlot&& other) noexcept : held(other.held) { other.held = false; }
    ~ToolSlot() {
        if (held) tool_slots().try_receive([](boost::system::error_code) {});
    }
    bool held = false;
};

}  // namespace

ApiResult<fs::path> check_client_media_path(const state::AppState& state,
                                            const std::optional<asio::ip::tcp::endpoint>& peer, std::string_view path) {
    const ApiError outside = ApiError::forbidden("Path is not within a watched directory");
    TRY(folders, visible_folders(state, peer));
    // A NUL is refused because realpath reads a C string and would stop there, resolving another
    // path than the one compared.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::unexpected(outside);
    const fs::path written = lexical(fs::path(path));
    bool inside_as_written = false;
    for (const auto& folder : folders) {
        // If "/m/pics" links to "/d/pics", both "/m/pics/a.jpg" and "/d/pics/a.jpg" pass here.
        inside_as_written = inside_as_written || db::path_lies_inside(written, folder.written) ||
                            (folder.resolved && db::path_lies_inside(written, *folder.resolved));
    }
    if (!inside_as_written) return std::unexpected(outside);
    // The client's text is resolved, not `written`, because the system follows a link before
    // applying a ".." after it.
    auto resolved = resolve(std::string(path));
    if (!resolved) return std::unexpected(ApiError::bad_request("Invalid file path"));
    for (const auto& folder : folders) {
        // A link "/m/pics/x" to "/etc/hosts" passes the text check but matches no folder here, so
        // it ends as forbidden.
        if (folder.resolved && db::path_lies_inside(*resolved, *folder.resolved)) return *resolved;
    }
    return std::unexpected(outside);
}

asio::awaitable<ApiResult<fs::path>> client_media_path(const state::AppState& state,
                                                       const std::optional<asio::ip::tcp::endpoint>& peer,
                                                       std::string path) {
    auto work = [state, peer, path = std::move(path)]() { return check_client_media_path(state, peer, path); };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

asio::awaitable<ApiResult<fs::path>> client_video_path(const state::AppState& state,
                                                       const std::optional<asio::ip::tcp::endpoint>& peer,
                                                       std::string path) {
    auto work = [state, peer, path = std::move(path)]() -> ApiResult<fs::path> {
        auto checked = check_client_media_path(state, peer, path);
        // The check itself gives BadRequest only once the path has passed as text, so the disk is
        // not asked about refused paths.
        if (checked || checked.error().kind != util::ApiErrorKind::BadRequest) return checked;
        std::error_code ec;
        if (!fs::exists(fs::path(path), ec)) return std::unexpected(ApiError::not_found("Video file not found"));
        return checked;
    };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

asio::awaitable<std::expected<util::RunResult, std::string>> run_media_tool(std::vector<std::string> argv,
                                                                            std::chrono::milliseconds limit) {
    // Waiting here suspends the coroutine and occupies no thread of the blocking pool.
    co_await tool_slots().async_send(boost::system::error_code{}, asio::use_awaitable);
    ToolSlot slot;
    // Set only after the send has completed, so the destructor takes out a message this call put
    // in.
    slot.held = true;
    auto work = [argv = std::move(argv), limit]() {
        util::RunOptions options;
        options.spawn.argv = argv;
        // With a group of its own, the tool's child processes can be killed along with it at the
        // limit.
        options.spawn.own_process_group = true;
        options.timeout = limit;
        return util::run(options);
    };
    CO_TRY(joined, co_await util::blocking(std::move(work)));
    co_return std::move(joined);
}

}  // namespace mirrowdale::state
