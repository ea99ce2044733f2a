/*
 * Runs an HTTP proxy on the loopback address that connects only where its host check allows. Each
 * accepted connection gets one coroutine, which reads a request head, turns it into a target, has
 * the host checked, connects to one of the answered addresses and then copies bytes both ways
 * until a side ends or the idle time passes. Worker threads run these coroutines from start until
 * the destructor stops and joins them. One instance for the whole process is started on demand.
 */
#include "services/web_download/outside_proxy.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/ip_address.hpp"
#include "util/outside_url.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::web_download {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Hands errors back as the first tuple element instead of throwing. The `||` races below depend on
// it: a failed operation still counts as finished and cancels the others, where a thrown error
// would leave the race waiting for a success.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::string_view kRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnreachable = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Carries no Content-Length, unlike the refusals: what follows the blank line is already the
// tunnel's own data.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, and only its ASCII letters, so `lower_prefix` must already be in lower
// case.
bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (lower(text[i]) != lower_prefix[i]) return false;
    return true;
}

// What the client asked for: where to connect, and for a plain request the head to send there.
struct Ask {
    util::WebUrl target;
    bool tunnel = false;
    std::string upstream_head;  // empty for a tunnel
};

// The request line and headers, rewritten for the origin server: the absolute target becomes a
// path, and the proxy's own headers stay here.
std::optional<Ask> read_ask(std::string_view head) {
    const auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    // Equal positions mean a single space, so a part is missing, as in "GET HTTP/1.1".
    if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (!version.starts_with("HTTP/1.")) return std::nullopt;
    Ask ask;
    if (method == "CONNECT") {
        // The scheme is added only so that the URL parser takes a bare host and port. The
        // characters refused next would give that URL a path, query, fragment or user part.
        auto parsed = util::parse_web_url(fmt::format("https://{}", target));
        if (!parsed || target.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
        ask.target = std::move(*parsed);
        ask.tunnel = true;
        return ask;
    }
    if (!starts_with_lower(target, "http://")) return std::nullopt;
    auto parsed = util::parse_web_url(target);
    if (!parsed) return std::nullopt;
    ask.target = std::move(*parsed);
    std::string_view path = target.substr(7);
    const auto path_start = path.find_first_of("/?#");
    path = path_start == std::string_view::npos ? std::string_view() : path.substr(path_start);
    path = path.substr(0, path.find('#'));
    std::string origin_path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    ask.upstream_head = fmt::format("{} {} {}\r\n", method, origin_path, version);
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (header.empty()) break;
        if (starts_with_lower(header, "proxy-connection:") || starts_with_lower(header, "proxy-authorization:"))
            continue;
        ask.upstream_head.append(header).append("\r\n");
    }
    // The loop stops at the blank line without copying it, so the end of the head is put back
    // here.
    ask.upstream_head += "\r\n";
    return ask;
}

}  // namespace

// The threads and coroutines hold a raw pointer to this object, so it must stay at one address
// until they are done. Members are destroyed from the bottom up: the acceptor goes before the
// context it uses.
struct OutsideProxy::Impl {
    // Declared before the io_context: connections still open when it goes touch them.
    OutsideProxyOptions options;
    std::atomic<std::size_t> tunnels{0};
    std::uint16_t port = 0;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop() {
        while (true) {
            // A strand per connection keeps its coroutines from running at the same time on two
            // threads, so both copy directions and the idle watch can share a plain time point
            // without a lock.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), kTuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> write_text(tcp::socket& socket, std::string_view text) {
        asio::steady_timer timer(socket.get_executor(), options.head_time);
        (void)co_await (asio::async_write(socket, asio::buffer(text), kTuple) || timer.async_wait(kTuple));
    }

    // The head up to its blank line, and whatever came after it; nothing when it is too long,
    // too slow or cut off.
    asio::awaitable<std::optional<std::pair<std::string, std::string>>> read_head(tcp::socket& socket) {
        std::string bytes;
        std::array<char, 4096> buffer{};
        // One deadline covers the whole head, so a client sending a byte at a time gains nothing
        // by it.
        const auto deadline = std::chrono::steady_clock::now() + options.head_time;
        while (true) {
            if (auto end = bytes.find("\r\n\r\n"); end != std::string::npos)
                co_return std::pair{bytes.substr(0, end + 4), bytes.substr(end + 4)};
            // Tested after the search for the blank line, so the read that passes the limit may
            // still complete a head: 16,384 bytes held plus a full read of 4,096 makes 20,480 at
            // most.
            if (bytes.size() > kHeadLimit) co_return std::nullopt;
            asio::steady_timer timer(socket.get_executor(), deadline);
            auto got = co_await (socket.async_read_some(asio::buffer(buffer), kTuple) || timer.async_wait(kTuple));
            if (got.index() == 1) co_return std::nullopt;
            auto [ec, n] = std::get<0>(got);
            if (ec) co_return std::nullopt;
            bytes.append(buffer.data(), n);
        }
    }

    // The first checked address that takes the connection in time.  The machine's own addresses
    // are read once more right before each connection: one given to an interface since the check
    // is refused all the same.  So is an address the kernel would answer from itself: for a prefix
    // routed to the machine locally, listed on no interface, it picks the destination as the
    // source.  That is asked before connecting (a datagram socket's connect only chooses the
    // route), and a connection whose two ends still have the same address is dropped before a
    // byte goes.
    asio::awaitable<std::optional<tcp::socket>> connect(const std::vector<asio::ip::address>& addresses,
                                                        std::uint16_t port) {
        auto executor = co_await asio::this_coro::executor;
        for (const auto& address : addresses) {
            if (util::is_own_address(address) || sourced_from_itself(executor, address)) continue;
            tcp::socket upstream(executor);
            asio::steady_timer timer(executor, options.connect_time);
            auto done =
                co_await (upstream.async_connect(tcp::endpoint(address, port), kTuple) || timer.async_wait(kTuple));
            // Index 1 means the timer won; at index 0 the connect may still have failed. Either
            // way the socket is closed on leaving the pass, and the next address gets a full
            // connect_time of its own.
            if (done.index() != 0 || std::get<0>(std::get<0>(done))) continue;
            if (reaches_itself(upstream)) continue;
            co_return std::move(upstream);
        }
        co_return std::nullopt;
    }

    static bool sourced_from_itself(const asio::any_io_executor& executor, const asio::ip::address& address) {
        asio::ip::udp::socket probe(executor);
        error_code ec;
        probe.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        if (!ec) probe.connect(asio::ip::udp::endpoint(address, 9), ec);
        if (ec) return false;  // no route: the connection fails on its own
        const auto local = probe.local_endpoint(ec);
        // An unreadable local end answers false here, which leaves the decision to reaches_itself
        // after connecting; that one answers true when it cannot read an end.
        return !ec && util::unmapped_address(local.address()) == util::unmapped_address(address);
    }

    static bool reaches_itself(tcp::socket& socket) {
        error_code local_ec, peer_ec;
        const auto local = socket.local_endpoint(local_ec);
        const auto peer = socket.remote_endpoint(peer_ec);
        if (local_ec || peer_ec) return true;
        return util::unmapped_address(local.address()) == util::unmapped_address(peer.address());
    }

    // Copies one way until the sending side ends; every pass counts as activity.
    static asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to, std::chrono::steady_clock::time_point& last) {
        std::array<char, 16384> buffer{};
        while (true) {
            auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
            if (read_ec) co_return;
            last = std::chrono::steady_clock::now();
            // The next read waits for this write, so a slow receiver holds the sender back and at
            // most one buffer is kept per direction.
            auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
            if (write_ec) co_return;
            last = std::chrono::steady_clock::now();
        }
    }

    asio::awaitable<void> watch_idle(std::chrono::steady_clock::time_point& last) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            // Activity moves `last` but not the timer, so the due time is worked out again on each
            // waking. With an idle time of 60 s and the last byte at second 45, the timer set at 0
            // wakes at 60 and sleeps on until 105.
            const auto due = last + options.idle_time;
            if (std::chrono::steady_clock::now() >= due) co_return;
            timer.expires_at(due);
            (void)co_await timer.async_wait(kTuple);
        }
    }

    asio::awaitable<void> serve(tcp::socket client) {
        // fetch_add answers the count before this connection: with max_tunnels at 2, the third
        // sees 2 and is turned away. Plain requests and clients still sending their head take a
        // place too.
        if (tunnels.fetch_add(1) >= options.max_tunnels) {
            tunnels.fetch_sub(1);
            co_await write_text(client, kBusy);
            co_return;
        }
        // Gives the place back on every way out from here, also when the coroutine is destroyed
        // with the context. The busy path above returns before this exists and so counts down
        // itself.
        struct Release {
            std::atomic<std::size_t>& count;
            ~Release() { count.fetch_sub(1); }
        } release{tunnels};

        auto head = co_await read_head(client);
        if (!head) co_return;
        auto ask = read_ask(head->first);
        if (!ask) {
            co_await write_text(client, kRefused);
            co_return;
        }
        // The check resolves the name; a thread of this proxy waits for it, none of the library's.
        auto addresses = options.check(ask->target.host);
        if (!addresses) {
            co_await write_text(client, kRefused);
            co_return;
        }
        // Takes the addresses the check answered, not the name, so no second lookup can lead
        // elsewhere.
        auto upstream = co_await connect(*addresses, ask->target.port);
        if (!upstream) {
            co_await write_text(client, kUnreachable);
            co_return;
        }
        if (ask->tunnel) {
            co_await write_text(client, kEstablished);
            // Bytes that arrived in the same read as the head are no longer in the socket; copy
            // would never see them, so they are sent on first.
            if (!head->second.empty()) co_await write_text(*upstream, head->second);
        } else {
            co_await write_text(*upstream, ask->upstream_head + head->second);
        }
        // The first of the three to finish cancels the other two, so the end of either direction
        // ends the whole connection.
        auto last = std::chrono::steady_clock::now();
        (void)co_await (copy(client, *upstream, last) || copy(*upstream, client, last) || watch_idle(last));
        error_code ignored;
        client.close(ignored);
        upstream->close(ignored);
    }
};

OutsideProxy::OutsideProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutsideProxy::~OutsideProxy() {
    // Stopping makes run() return without waiting for open connections. The joins must finish
    // before the members go, since the threads still use them.
    impl_->context.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

std::string OutsideProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::uint16_t OutsideProxy::port() const { return impl_->port; }

std::expected<std::unique_ptr<OutsideProxy>, std::string> OutsideProxy::start(OutsideProxyOptions options) {
    auto impl = std::make_unique<Impl>();
    if (!options.check) options.check = util::check_outside_host;
    impl->options = std::move(options);
    error_code ec;
    // Port 0 lets the system pick a free port, which is read back below for url().
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("cannot open the fetch proxy: {}", ec.message()));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    Impl* raw = impl.get();
    // Spawned before the threads start, because run() returns at once when the context has no
    // work; the waiting accept then keeps it running.
    asio::co_spawn(raw->context, raw->accept_loop(), asio::detached);
    for (std::size_t i = 0; i < std::max<std::size_t>(impl->options.threads, 1); ++i)
        impl->threads.emplace_back([raw] { raw->context.run(); });
    return std::unique_ptr<OutsideProxy>(new OutsideProxy(std::move(impl)));
}

std::expected<std::string, std::string> shared_outside_proxy_url() {
    // The lock makes simultaneous first callers share one proxy. It is stored only after a
    // successful start, so a later call tries again after a failure.
    static std::mutex mutex;
    static std::unique_ptr<OutsideProxy> proxy;
    std::lock_guard lock(mutex);
    if (!proxy) {
        TRY(started, OutsideProxy::start());
        proxy = std::move(started);
    }
    return proxy->url();
}

}  // namespace mirrowdale::services::web_download
