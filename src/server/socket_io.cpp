/*
 * Moves bytes between a TCP socket, memory and files, with a limit on how long a peer may stall.
 * Two helpers race each asynchronous read or write against a timer of its own. The send path
 * instead tries `sendmsg` or `sendfile` straight away and suspends only once the kernel refuses
 * more, waiting for room under a `SocketDeadline` that is set anew for each wait. Progress is
 * carried as a count of bytes sent, so an interrupted send resumes exactly where it stopped. File
 * contents go out through `sendfile`, or through chunks read into memory where the kernel does not
 * support that for the file.
 */
#include "server/socket_io.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/runtime.hpp"
#include "util/sigpipe_block.hpp"

namespace mirrowdale::server {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::pair<error_code, std::size_t>> read_some_for(asio::ip::tcp::socket& socket,
                                                                  asio::mutable_buffer buffer,
                                                                  std::chrono::milliseconds limit) {
    asio::steady_timer timer(socket.get_executor(), limit);
    // Whichever operation finishes first cancels the other. A read error also ends the race,
    // because it arrives as a value rather than as an exception.
    auto result = co_await (socket.async_read_some(buffer, kTuple) || timer.async_wait(kTuple));
    if (result.index() == 1) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = std::get<0>(result);
    co_return std::pair{ec, n};
}

// The limit is on each write, not on the whole transfer: a slow client that keeps taking some
// bytes within every `stall` is never timed out.
asio::awaitable<error_code> write_all_for(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                          std::chrono::milliseconds stall) {
    std::vector<asio::const_buffer> rest(buffers.begin(), buffers.end());
    std::size_t index = 0;
    while (index < rest.size()) {
        asio::steady_timer timer(socket.get_executor(), stall);
        auto result = co_await (socket.async_write_some(std::span(rest).subspan(index), kTuple) || timer.async_wait(kTuple));
        if (result.index() == 1) co_return asio::error::timed_out;
        auto [ec, n] = std::get<0>(result);
        if (ec) co_return ec;
        // A write may end inside a buffer. With buffers of 10 and 20 bytes and n = 15, the first
        // is used up, `index` becomes 1, and the second keeps its last 15 bytes.
        while (n > 0 && index < rest.size()) {
            auto take = std::min(n, rest[index].size());
            rest[index] += take;
            n -= take;
            if (rest[index].size() == 0) ++index;
        }
        while (index < rest.size() && rest[index].size() == 0) ++index;
    }
    co_return error_code{};
}

asio::awaitable<error_code> write_all_for(asio::ip::tcp::socket& socket, std::string_view bytes,
                                          std::chrono::milliseconds stall) {
    std::array<asio::const_buffer, 1> one{asio::buffer(bytes)};
    co_return co_await write_all_for(socket, one, stall);
}

// The result is shorter than `length` when the file ends early or a read fails, and callers cannot
// tell the two apart. `pread` takes its own offset, so the descriptor's file position is neither
// used nor moved.
std::string read_file_bytes(const http::OpenFile& file, std::uint64_t offset, std::uint64_t length) {
    std::string bytes;
    bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            auto n = ::pread(file.fd(), data + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    });
    return bytes;
}

asio::awaitable<std::string> read_file_chunk(std::shared_ptr<http::OpenFile> file, std::uint64_t offset,
                                             std::uint64_t length) {
    // The lambda holds its own share of the file, so the descriptor stays open for as long as the
    // read may run.
    auto work = [file, offset, length]() {
        return read_file_bytes(*file, offset, std::min<std::uint64_t>(length, 65'536));
    };
    auto joined = co_await util::blocking(std::move(work));
    co_return joined ? std::move(*joined) : std::string();
}

namespace {

// Call this directly after the failed system call, before anything else can overwrite `errno`.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// The socket is non-blocking for its reactor after its first read; asking again costs an ioctl.
error_code make_non_blocking(asio::ip::tcp::socket& socket) {
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    return ec;
}

// Waits until the socket takes bytes again, for at most `stall`. The wait re-arms the socket's
// readiness with the kernel, so room that came between the refused write and the wait is seen.
asio::awaitable<error_code> wait_writable(asio::ip::tcp::socket& socket, SocketDeadline& deadline,
                                          std::chrono::milliseconds stall) {
    deadline.expires_after(stall);
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
    // An error of the wait is reported as a timeout only if the deadline ran out; otherwise it is
    // passed on unchanged.
    if (ec && deadline.expired()) co_return asio::error::timed_out;
    co_return ec;
}

// `sent` is what `sendfile` already delivered of the region, so reading starts after those bytes
// and none go out twice.
asio::awaitable<error_code> send_by_reading(asio::ip::tcp::socket& socket, const http::FileRegion& region,
                                            std::uint64_t sent, SocketDeadline& deadline,
                                            std::chrono::milliseconds stall) {
    while (sent < region.length) {
        auto chunk = co_await read_file_chunk(region.file, region.offset + sent, region.length - sent);
        if (chunk.empty()) co_return asio::error::eof;  // the file shrank under us
        std::array<asio::const_buffer, 1> bytes{asio::buffer(chunk)};
        if (auto ec = co_await send_buffers(socket, bytes, deadline, stall)) co_return ec;
        sent += chunk.size();
    }
    co_return error_code{};
}

}  // namespace

// Sends as much as the kernel takes without ever suspending. `sent` and the returned `bytes` both
// count from the start of the whole list, so after `would_block` the caller passes the count back
// with the same buffers.
SentAtOnce send_at_once(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, bool more,
                        std::size_t sent) {
    SentAtOnce out{sent, make_non_blocking(socket)};
    if (out.error) return out;
    // Answers come in two or three pieces; a longer list goes out this many at a time.
    constexpr std::size_t kBatch = 8;
    std::array<iovec, kBatch> pieces{};
    // With buffers of 100 and 50 bytes and 120 already sent, the loop below settles on index 1,
    // offset 20.
    std::size_t index = 0, offset = out.bytes;  // the first byte not sent yet: buffer and place in it
    while (true) {
        while (index < buffers.size() && offset >= buffers[index].size()) offset -= buffers[index++].size();
        std::size_t count = 0, next = index;
        for (; next < buffers.size() && count < kBatch; ++next) {
            // Only the first piece can be partly sent; the ones after it start at their beginning.
            const std::size_t skip = next == index ? offset : 0;
            if (buffers[next].size() == skip) continue;
            pieces[count++] = iovec{const_cast<char*>(static_cast<const char*>(buffers[next].data())) + skip,
                                    buffers[next].size() - skip};
        }
        if (count == 0) return out;
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        // A client that went away fails the send with EPIPE instead of raising SIGPIPE.
        const int flags = MSG_NOSIGNAL | (more || next < buffers.size() ? MSG_MORE : 0);
        ssize_t n = ::sendmsg(socket.native_handle(), &message, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::would_block) : last_error();
            return out;
        }
        // `bytes` is the running total, while `offset` counts from buffer `index` and may now
        // reach past its end; the next pass turns it back into a buffer and a place in it.
        out.bytes += static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
}

asio::awaitable<error_code> send_buffers(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                         SocketDeadline& deadline, std::chrono::milliseconds stall, bool more,
                                         std::size_t sent) {
    // Success and final errors leave through the same return; only `would_block` leads to a wait
    // and another try.
    while (true) {
        auto now = send_at_once(socket, buffers, more, sent);
        if (now.error != asio::error::would_block) co_return now.error;
        sent = now.bytes;
        if (auto ec = co_await wait_writable(socket, deadline, stall)) co_return ec;
    }
}

asio::awaitable<error_code> send_file_region(asio::ip::tcp::socket& socket, std::string_view head,
                                             const http::FileRegion& region, SocketDeadline& deadline,
                                             std::chrono::milliseconds stall) {
    // When file bytes follow, the head is sent with `more` set, so the kernel can put both into
    // the same segment.
    if (!head.empty()) {
        std::array<asio::const_buffer, 1> bytes{asio::buffer(head)};
        if (auto ec = co_await send_buffers(socket, bytes, deadline, stall, region.length > 0)) co_return ec;
    }
    // `sendfile` advances `offset` itself, so the loop only has to add to `sent`.
    off_t offset = static_cast<off_t>(region.offset);
    std::uint64_t sent = 0;
    while (sent < region.length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(region.length - sent, 1 << 20));
        // A client that went away must only end this answer, never the process. Checked before
        // every call: after a wait the answer may go on on another thread of the pool.
        util::block_sigpipe_on_this_thread();
        ssize_t n = ::sendfile(socket.native_handle(), region.file->fd(), &offset, want);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) co_return asio::error::eof;  // the file shrank under us
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (auto wait_ec = co_await wait_writable(socket, deadline, stall)) co_return wait_ec;
            continue;
        }
        // `sendfile` does not work for this file or system, so the rest is copied through memory
        // from `sent` onwards.
        if (errno == EINVAL || errno == ENOSYS)
            co_return co_await send_by_reading(socket, region, sent, deadline, stall);
        co_return last_error();
    }
    co_return error_code{};
}

// Closing while received bytes are still unread makes the kernel reset the connection, which can
// cost the client the answer it has not read yet. So the sending side is closed first, and what
// still arrives is dropped, for at most two seconds or about 64 MiB.
asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket) {
    error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    std::array<char, 16384> sink{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t dropped = 0;
    while (dropped < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
        // Each read gets only what is left of the two seconds, so a client trickling bytes cannot
        // prolong the close.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto [rec, n] = co_await read_some_for(socket, asio::buffer(sink), left);
        if (rec) break;
        dropped += n;
    }
    socket.close(ec);
}

}  // namespace mirrowdale::server
