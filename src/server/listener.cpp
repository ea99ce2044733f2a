#include "server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/auth/client_zone.hpp"
#include "server/connection.hpp"
#include "server/log_target.hpp"
#include "server/socket_io.hpp"
#include "util/ip_address.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::server {

namespace {

using asio::ip::tcp;
constexpr std::string_view kListenerLog = "mirrowdale_lib::server::listener";
constexpr std::string_view kFramework = "Beast";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string system_error_text(const error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The listener and every connection are close-on-exec from their first moment: a process
// started meanwhile (the web view's own, a helper) must not keep a client's connection open.
std::expected<tcp::acceptor, std::string> open_listener(const asio::any_io_executor& executor, const tcp::endpoint& at) {
    tcp::acceptor acceptor(executor);
    error_code ec;
    const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        ec = error_code(errno, boost::system::system_category());
    else
        acceptor.assign(at.protocol(), fd, ec);
    if (ec && fd >= 0) ::close(fd);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    // The kernel caps a negative backlog at its own limit.
    if (!ec) acceptor.listen(-1, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(system_error_text(ec));
    }
    return acceptor;
}

bool is_transient_accept_error(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

// The next connection, taken with accept4 so that it is close-on-exec at once (the runtime's own
// accept is a plain accept); it belongs to `lane`. A wake-up with nothing to take waits again.
asio::awaitable<std::pair<error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor,
                                                                   const asio::any_io_executor& lane) {
    tcp::socket socket(lane);
    for (;;) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (waited) co_return std::pair{waited, std::move(socket)};
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return std::pair{error_code(errno, boost::system::system_category()), std::move(socket)};
        }
        error_code ec;
        const auto at = acceptor.local_endpoint(ec);
        if (!ec) socket.assign(at.protocol(), fd, ec);
        if (ec) ::close(fd);
        co_return std::pair{ec, std::move(socket)};
    }
}

// A connection over a cap is told so in the protocol it opened with, then closed, so the client
// reads a refusal it may retry after rather than a reset: one HTTP/1.1 503, or on HTTP/2 a GOAWAY
// that refuses every stream.  Refusals are few at once and short (their first bytes are waited
// for only briefly), so a flood of connections holds no more descriptors here than the cap lets
// it; past that, a connection is closed as it comes.
constexpr std::size_t kRefusalsAtOnce = 256;
constexpr auto kRefusalFirstBytes = std::chrono::seconds(1);

const std::string& busy_answer() {
    static const std::string answer = [] {
        const std::string body = R"({"detail":"Too many connections are open; try again shortly"})";
        return fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nretry-after: 5\r\n"
            "content-length: {}\r\nconnection: close\r\n\r\n{}",
            body.size(), body);
    }();
    return answer;
}

asio::awaitable<void> refuse_connection(tcp::socket socket, std::shared_ptr<ConnectionContext> ctx) {
    struct Release {
        std::atomic<std::size_t>& count;
        ~Release() { count.fetch_sub(1); }
    } release{ctx->refusing};
    std::array<char, 24> first{};
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRefusalFirstBytes;
    while (got < kPreface.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto [ec, n] = co_await read_some_for(socket, asio::buffer(first.data() + got, first.size() - got), left);
        if (ec) break;
        got += n;
        if (!kPreface.starts_with(std::string_view(first.data(), got))) break;
    }
    if (got >= 4 && std::string_view(first.data(), 4) == kPreface.substr(0, 4)) {
        co_await send_goaway_and_close(socket, kH2RefusedStream);
        co_return;
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(busy_answer()), kTuple);
    (void)n;
    if (!ec) co_await linger_close(socket);
}

// Accepts on the server's own executor and hands each connection to the next lane, where it
// is served to its end.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ConnectionContext> ctx) {
    auto executor = co_await asio::this_coro::executor;
    const std::vector<asio::any_io_executor>& lanes = ctx->options.connection_executors;
    std::size_t next_lane = 0;
    while (true) {
        // Without lanes each connection gets a strand of the server's executor: a connection's
        // socket, its time limit and its session are only ever touched by one thread at a time.
        asio::any_io_executor lane = lanes.empty() ? asio::any_io_executor(asio::make_strand(executor)) : lanes[next_lane];
        auto [ec, socket] = co_await accept_cloexec(acceptor, lane);
        if (ec) {
            if (is_transient_accept_error(ec)) continue;
            util::log::error(kListenerLog, "accept error: {}", system_error_text(ec));
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(kTuple);
            continue;
        }
        error_code peer_error;
        auto client = socket.remote_endpoint(peer_error).address();
        if (peer_error) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (!ctx->admit_client(client)) {
            if (ctx->refusing.fetch_add(1) < kRefusalsAtOnce) {
                asio::co_spawn(lane, refuse_connection(std::move(socket), ctx), asio::detached);
                if (!lanes.empty()) next_lane = (next_lane + 1) % lanes.size();
            } else {
                ctx->refusing.fetch_sub(1);
                error_code ignored;
                socket.close(ignored);
            }
            continue;
        }
        auto slot = std::make_shared<ConnectionSlot>(ctx, client);
        asio::co_spawn(lane, serve_connection(std::move(socket), std::move(slot)), asio::detached);
        if (!lanes.empty()) next_lane = (next_lane + 1) % lanes.size();
    }
}

}  // namespace

bool ConnectionContext::admit_client(const asio::ip::address& address) {
    const auto client = util::unmapped_address(address);
    const ClientZone zone = classify_client_zone(client);
    const bool local = zone == ClientZone::Localhost;
    const std::size_t max = options.max_connections;
    const std::size_t reserve = std::min(options.loopback_reserve ? options.loopback_reserve : max / 4, max);
    const std::size_t per_zone = options.max_connections_per_zone ? options.max_connections_per_zone : max * 3 / 8;
    const std::size_t per_remote = options.max_connections_per_remote_client ? options.max_connections_per_remote_client
                                                                             : std::max<std::size_t>(max / 32, 1);
    std::lock_guard lock(clients_mutex_);
    const std::size_t total = active.load();
    // Off the host, the reserve is not there to take.
    const std::size_t room = local ? max : max - reserve;
    if (total >= room) {
        if (!saturated_logged_) {
            saturated_logged_ = true;
            util::log::warn(kLogTarget, "[Server] Connection limit of {} reached; closing new connections{}",
                            options.max_connections, local ? "" : " from the network");
        }
        return false;
    }
    auto& zone_count = zones_[static_cast<std::size_t>(zone)];
    if (!local && zone_count >= per_zone) return false;
    auto& count = clients_[client];
    const std::size_t cap =
        local ? options.max_connections_per_client : std::min(options.max_connections_per_client, per_remote);
    if (count.connections >= cap) {
        if (!count.logged) {
            count.logged = true;
            util::log::warn(kLogTarget,
                            "[Server] Connection limit of {} per client reached for {}; closing its new connections",
                            cap, client.to_string());
        }
        return false;
    }
    ++count.connections;
    ++zone_count;
    active.store(total + 1);
    saturated_logged_ = false;
    return true;
}

void ConnectionContext::release_client(const asio::ip::address& address) {
    const auto client = util::unmapped_address(address);
    std::lock_guard lock(clients_mutex_);
    auto& zone_count = zones_[static_cast<std::size_t>(classify_client_zone(client))];
    if (zone_count > 0) --zone_count;
    if (active.load() > 0) active.store(active.load() - 1);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (--it->second.connections == 0) clients_.erase(it);
}

bool ConnectionContext::take_body_bytes(const asio::ip::address& address, std::uint64_t bytes) {
    const auto client = util::unmapped_address(address);
    const std::uint64_t bound =
        options.max_body_bytes_per_remote_client ? options.max_body_bytes_per_remote_client : options.upload_limit;
    std::lock_guard lock(clients_mutex_);
    auto& held = body_bytes_[client];
    if (bytes > bound - held) {
        if (held == 0) body_bytes_.erase(client);
        return false;
    }
    held += bytes;
    return true;
}

void ConnectionContext::return_body_bytes(const asio::ip::address& address, std::uint64_t bytes) {
    const auto client = util::unmapped_address(address);
    std::lock_guard lock(clients_mutex_);
    auto it = body_bytes_.find(client);
    if (it == body_bytes_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) body_bytes_.erase(it);
}

// A body of unknown length is held in steps of this much, not a chunk at a time.
constexpr std::uint64_t kBodyAllowanceStep = 1 << 20;

BodyAllowance::BodyAllowance(const ConnectionSlot& slot)
    : ctx_(slot.shared()),
      client_(slot.client()),
      bounded_(classify_client_zone(util::unmapped_address(client_)) != ClientZone::Localhost) {}

BodyAllowance::~BodyAllowance() {
    if (held_ > 0) ctx_->return_body_bytes(client_, held_);
}

bool BodyAllowance::cover(std::uint64_t total) {
    if (!bounded_ || total <= held_) return true;
    const std::uint64_t need = total - held_;
    for (std::uint64_t more : {std::max(need, kBodyAllowanceStep), need}) {
        if (ctx_->take_body_bytes(client_, more)) {
            held_ += more;
            return true;
        }
    }
    return false;
}

http::Response bodies_in_flight_response() {
    static const std::string body =
        R"({"detail":"Too many request bodies are arriving from this address; try again shortly"})";
    auto res = http::Response::text(413, body, "application/json");
    res.headers.set("retry-after", "5");
    return res;
}

asio::awaitable<void> send_goaway_and_close(tcp::socket& socket, std::uint8_t code) {
    const std::array<unsigned char, 26> frames{
        0, 0, 0, 0x4, 0, 0, 0, 0, 0,                             // SETTINGS, empty
        0, 0, 8, 0x7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, code,  // GOAWAY: last stream 0
    };
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frames), kTuple);
    (void)n;
    // What the client sent after its preface is read and dropped before the close, so the close
    // is no reset that could discard the GOAWAY before the client reads it.
    if (!ec) co_await linger_close(socket);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionSlot> slot) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    const auto& options = slot->context().options;
    // The first bytes decide the protocol: the HTTP/2 preface in full, or anything else.
    std::string first;
    std::array<char, 24> buffer{};
    auto deadline = std::chrono::steady_clock::now() + options.header_read_timeout;
    while (first.size() < kPreface.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return;
        auto [rec, n] = co_await read_some_for(socket, asio::buffer(buffer.data(), kPreface.size() - first.size()), left);
        if (rec) co_return;
        first.append(buffer.data(), n);
        if (!kPreface.starts_with(first)) break;
    }
    if (first == kPreface) {
        co_await serve_http2(std::move(socket), std::move(first), peer, std::move(slot));
    } else if (first.starts_with(kPreface.substr(0, 4))) {
        // The start of the HTTP/2 preface and then something else: a client speaking HTTP/2 that
        // got its preface wrong is told so in HTTP/2 (no HTTP/1 method is called "PRI").
        co_await send_goaway_and_close(socket, kH2ProtocolError);
    } else {
        co_await serve_http1(std::move(socket), std::move(first), peer, std::move(slot));
    }
}

asio::awaitable<std::expected<void, std::string>> run_http_server(ServerState state,
                                                                  std::optional<std::filesystem::path> frontend_dir,
                                                                  ServerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto port = state.port;
    std::string host = options.router.local_network_enabled ? "0.0.0.0" : "127.0.0.1";
    auto address = fmt::format("{}:{}", host, port);
    util::log::info(kLogTarget, "[Server] Starting {} server on {}", kFramework, address);

    auto router = std::make_shared<const AppRouter>(build_router(state, frontend_dir, options.router));

    CO_TRY(acceptor, open_listener(executor, tcp::endpoint(asio::ip::make_address_v4(host), port)));
    error_code ec;
    auto bound = acceptor.local_endpoint(ec).port();
    state.bound_port->store(bound);
    util::log::info(kLogTarget, "[Server] Listening on {}", address);
    state.listening->store(true);
    if (options.on_listening) options.on_listening(bound);

    auto ctx = std::make_shared<ConnectionContext>();
    ctx->router = std::move(router);
    ctx->options = std::move(options);
    ctx->shared_executor = executor;
    co_await accept_loop(std::move(acceptor), std::move(ctx));
    co_return std::expected<void, std::string>{};
}

namespace {

// A coroutine function, not a capturing coroutine lambda (src/README.md, "Coroutines and g++ 12").
asio::awaitable<void> server_task(ServerState state, std::optional<std::filesystem::path> frontend_dir,
                                  ServerOptions options) {
    auto outcome = co_await run_http_server(std::move(state), std::move(frontend_dir), std::move(options));
    if (!outcome) util::log::error("mirrowdale_lib", "{} server error: {}", kFramework, outcome.error());
}

}  // namespace

void spawn_http_server(asio::any_io_executor executor, ServerState state, std::optional<std::filesystem::path> frontend_dir,
                       ServerOptions options) {
    asio::co_spawn(executor, server_task(std::move(state), std::move(frontend_dir), std::move(options)), asio::detached);
}

}  // namespace mirrowdale::server
