#pragma once
// What every connection of the listener shares, and the two protocol sessions.  Internal to the
// server: handlers never include this.

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/listener.hpp"
#include "server/router.hpp"

namespace mirrowdale::server {

// Whether a header name or value can be written as it stands: no line break or NUL in it.  One
// pass over the text without a branch per character, which the compiler turns into a few vector
// compares for a whole value (find_first_of looks each character up in the set with a call of
// its own, and a loop that stops at the first hit is compared a character at a time; either made
// this check the costliest part of an answer's header).
inline bool header_safe(std::string_view text) {
    bool unsafe = false;
    for (char c : text) unsafe |= (c == '\r') | (c == '\n') | (c == '\0');
    return !unsafe;
}

// Whether an answer of this status carries a body (1xx, 204 and 304 never do).
inline bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

struct ConnectionContext {
    std::shared_ptr<const AppRouter> router;
    ServerOptions options;
    // The executor the server was started on, run by every thread of the shared runtime: the
    // requests of one HTTP/2 connection are answered there in parallel, while the connection
    // itself stays on its lane.
    asio::any_io_executor shared_executor;
    std::atomic<std::size_t> active{0};
    // Connections over a cap that are being told so (see `refuse_connection`).
    std::atomic<std::size_t> refusing{0};

    // Takes a connection for `client`: false when the server, the address's zone or the address
    // holds all it may (the loopback reserve kept aside from every other zone).
    bool admit_client(const asio::ip::address& client);
    void release_client(const asio::ip::address& client);

    // Holds `bytes` more of request bodies for `client` (an address off the host): false, holding
    // nothing, when its address would pass `max_body_bytes_per_remote_client`.
    bool take_body_bytes(const asio::ip::address& client, std::uint64_t bytes);
    void return_body_bytes(const asio::ip::address& client, std::uint64_t bytes);

private:
    struct ClientCount {
        std::size_t connections = 0;
        bool logged = false;  // its refusal is logged once while the address holds connections
    };
    std::mutex clients_mutex_;
    std::map<asio::ip::address, ClientCount> clients_;
    std::array<std::size_t, 3> zones_{};  // connections by zone: localhost, local network, public
    std::map<asio::ip::address, std::uint64_t> body_bytes_;  // held by addresses off the host
    bool saturated_logged_ = false;
};

// Holds one of the context's connection slots, and one of its client's and its zone's, for as long as
// it lives.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionContext> ctx, asio::ip::address client)
        : ctx_(std::move(ctx)), client_(std::move(client)) {}
    ~ConnectionSlot() { ctx_->release_client(client_); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionContext& context() const { return *ctx_; }
    const std::shared_ptr<ConnectionContext>& shared() const { return ctx_; }
    const asio::ip::address& client() const { return client_; }

private:
    std::shared_ptr<ConnectionContext> ctx_;
    asio::ip::address client_;
};

// The body bytes one request holds against its client address's bound, given back when it goes
// (once the request is answered, its upload file gone with it). The host machine is not bounded.
class BodyAllowance {
public:
    explicit BodyAllowance(const ConnectionSlot& slot);
    ~BodyAllowance();
    BodyAllowance(const BodyAllowance&) = delete;
    BodyAllowance& operator=(const BodyAllowance&) = delete;
    // Makes sure `total` bytes are held, taking what is missing: false when they do not fit.
    bool cover(std::uint64_t total);

private:
    std::shared_ptr<ConnectionContext> ctx_;
    asio::ip::address client_;
    bool bounded_;
    std::uint64_t held_ = 0;
};

// The refusal of a body that does not fit in what its client address may have in flight now.
http::Response bodies_in_flight_response();

// Reads the first bytes, picks the protocol and serves the connection to its end.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot);

// HTTP/2 error codes the listener ends a connection with before any session exists.
inline constexpr std::uint8_t kH2ProtocolError = 0x1;
inline constexpr std::uint8_t kH2RefusedStream = 0x7;
// The server's empty SETTINGS, then GOAWAY with no stream processed and `code`; then closes.
asio::awaitable<void> send_goaway_and_close(asio::ip::tcp::socket& socket, std::uint8_t code);

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string first_bytes, asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<ConnectionSlot> slot);

// Runs an HTTP/2 session on the socket; `first_bytes` holds what was read already (the preface).
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string first_bytes, asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<ConnectionSlot> slot);

}  // namespace mirrowdale::server
