#pragma once
// The server task: decides the listening address, builds the router, binds one IPv4 listener,
// marks the server as listening and then serves every connection for the life of the process.
// Each connection is HTTP/2 when the client opens with the HTTP/2 preface (prior knowledge, no
// TLS) and HTTP/1.1 otherwise; both hand the same request type to the router.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/router.hpp"

namespace mirrowdale::server {

// Limits of the connections themselves; a quiet or slow client cannot hold a connection for ever
// and a flood of them cannot exhaust the process's descriptors.
struct ServerOptions {
    // Time a client has to send a request's header once it has started one (or opened the connection).
    std::chrono::milliseconds header_read_timeout{std::chrono::seconds(15)};
    // Time a kept-alive connection may sit with nothing to do, and the longest stall of a body
    // being read or an answer being written.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // A request body's time: this much to begin with, and a second more for every
    // `body_min_rate` bytes that arrived. A body trickling in slower than that is cut off,
    // however often its bytes reset the idle limit.
    std::chrono::milliseconds body_grace{std::chrono::seconds(20)};
    std::uint64_t body_min_rate = 1024;  // bytes per second
    // Connections served at once; further ones are closed as they arrive.
    std::size_t max_connections = 1024;
    // Connections of one client address at once, well below `max_connections`: one address
    // holding its share cannot lock the others out.
    std::size_t max_connections_per_client = 128;
    // The shares below are fractions of `max_connections` when left at 0.
    // Of `max_connections`, this many only the host machine itself (loopback) may take: however
    // many connections the network holds, the desk's own window still connects (0: a quarter).
    std::size_t loopback_reserve = 0;
    // Connections of one address off the host machine (0: a thirty-second, at least one), and of
    // all the addresses of one zone together, the local network or the public internet (0: three
    // eighths): many addresses of one network cannot take the server between them.
    std::size_t max_connections_per_remote_client = 0;
    std::size_t max_connections_per_zone = 0;
    // The largest multipart upload, written to a temporary file as it arrives.
    std::uint64_t upload_limit = 17'179'869'184;  // 16 GiB: a long video
    // Request body bytes one address off the host may have in flight at once, over all its
    // connections and streams: held in memory or in upload files by its requests not yet answered
    // (0: the upload limit). However many connections it opens, its bodies cannot fill the disk.
    std::uint64_t max_body_bytes_per_remote_client = 0;
    // Where multipart uploads are written while they arrive; the system's temporary folder when empty.
    std::filesystem::path upload_dir;
    // Where connections live: each accepted connection is handed to the next of these in turn
    // and stays there (see `util::Runtime` lanes). Empty keeps every connection on the executor
    // the server was started on.
    std::vector<asio::any_io_executor> connection_executors;
    // Called once the listener is bound, with the port it is bound to (the system's pick for port 0).
    std::function<void(std::uint16_t)> on_listening;
    RouterOptions router;
};

// Runs the start sequence and serves; yields only on failure (the system's error text).
asio::awaitable<std::expected<void, std::string>> run_http_server(ServerState state,
                                                                  std::optional<std::filesystem::path> frontend_dir,
                                                                  ServerOptions options = {});

// Spawns the server task on `executor`: a failure is logged ("Beast server error: ...") and the
// task ends; the rest of the program carries on.
void spawn_http_server(asio::any_io_executor executor, ServerState state, std::optional<std::filesystem::path> frontend_dir,
                       ServerOptions options = {});

}  // namespace mirrowdale::server
