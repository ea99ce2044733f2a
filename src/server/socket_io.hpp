#pragma once
// Socket operations bounded by a time limit, shared by both protocol sessions.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "server/deadline.hpp"
#include "server/http.hpp"

namespace mirrowdale::server {

namespace asio = boost::asio;
using boost::system::error_code;

// The completion token of the sessions' socket calls: the error comes back as a value.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads some bytes; timed_out (as an error) when nothing arrived within `limit`.
asio::awaitable<std::pair<error_code, std::size_t>> read_some_for(asio::ip::tcp::socket& socket,
                                                                  asio::mutable_buffer buffer,
                                                                  std::chrono::milliseconds limit);
// Writes everything, failing when the peer stops taking bytes for longer than `stall`.
asio::awaitable<error_code> write_all_for(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                          std::chrono::milliseconds stall);
asio::awaitable<error_code> write_all_for(asio::ip::tcp::socket& socket, std::string_view bytes,
                                          std::chrono::milliseconds stall);
// What a send that did not wait achieved: how many bytes of the buffers have gone out, and what
// stopped it short of their end (would_block: the socket had no more room).
struct SentAtOnce {
    std::size_t bytes = 0;
    error_code error;
};
// Sends what the socket (made non-blocking) takes of `buffers` now, from byte `sent` of them on,
// without waiting and without a coroutine: most answers leave whole this way. With `more`, the
// kernel holds a last partial segment for bytes that follow straight away (a file body after its
// header), so both leave in the same segments rather than the header in a packet of its own.
SentAtOnce send_at_once(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, bool more = false,
                        std::size_t sent = 0);
// Writes every byte of `buffers` from byte `sent` on, waiting whenever the socket has no room,
// for at most `stall` each time. The waits run under `deadline`, the connection's one time
// limit; a wait that passes it fails with timed_out.
asio::awaitable<error_code> send_buffers(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                         SocketDeadline& deadline, std::chrono::milliseconds stall, bool more = false,
                                         std::size_t sent = 0);
// Sends `head`, then a file region straight from the page cache (sendfile) in the same segments,
// falling back to reads on the blocking pool where the file system cannot send it. A file that
// ends before the region does (truncated while it is sent) fails with eof once what it held is
// sent: the answer's length is already on the wire, so the caller must close the connection.
asio::awaitable<error_code> send_file_region(asio::ip::tcp::socket& socket, std::string_view head,
                                             const http::FileRegion& region, SocketDeadline& deadline,
                                             std::chrono::milliseconds stall);
// Reads `length` bytes of the file at `offset` on the calling thread; fewer when the file ends
// sooner.
std::string read_file_bytes(const http::OpenFile& file, std::uint64_t offset, std::uint64_t length);
// Reads up to 65,536 bytes of a file region at `offset` on the blocking pool.
asio::awaitable<std::string> read_file_chunk(std::shared_ptr<http::OpenFile> file, std::uint64_t offset,
                                             std::uint64_t length);

// Closes after an answer while the client may still be sending: stops sending, reads and drops
// what arrives for a moment so the answer is not lost to a reset, then closes.
asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket);

}  // namespace mirrowdale::server
