// The listener's start sequence and the limits that keep connections from piling up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/listener.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/log.hpp"
#include "state/server_state.hpp"

#include <poll.h>
#include <unistd.h>

#include "server/connection.hpp"
#include "support/client_namespace.hpp"
#include "support/net_tools.hpp"

namespace mirrowdale::server {
namespace {

using namespace std::chrono_literals;

TEST(Listener, APortInUseIsLoggedAndTheServerStaysDown) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    auto port = taken.local_endpoint().port();

    // The state is built first: opening the library logs its migrations.
    testing::TempDir data;
    auto state = state::new_app_state(data.path(), port);
    ASSERT_TRUE(state);
    std::promise<std::string> error_line;
    std::vector<std::string> lines;
    std::mutex mutex;
    auto id = util::log::add_observer([&](util::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.push_back(fmt::format("{}|{}", target, message));
        if (level == util::log::Level::Error && target == "mirrowdale_lib") error_line.set_value(std::string(message));
    });
    util::Runtime runtime(1);
    spawn_http_server(runtime.executor(), state::server_state(*state), std::nullopt);
    runtime.start();
    auto future = error_line.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "Beast server error: Address already in use (os error 98)");
    EXPECT_FALSE((*state)->server_listening.load());
    runtime.stop();
    util::log::remove_observer(id);
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.front(), fmt::format("mirrowdale_lib::server|[Server] Starting Beast server on 127.0.0.1:{}", port));
    for (auto& line : lines) EXPECT_EQ(line.find("Listening"), std::string::npos);
}

TEST(Listener, AnswersOnlyOnIpv4Loopback) {
    testing::RunningServer server;
    EXPECT_TRUE(server.state()->server_listening.load());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket v6(io);
    boost::system::error_code ec;
    v6.connect({boost::asio::ip::make_address_v6("::1"), server.port()}, ec);
    EXPECT_TRUE(ec);
}

// The local ports of the TCP sockets a process holds (from the kernel's socket tables).
std::vector<unsigned> tcp_ports_of(pid_t pid) {
    std::map<std::string, unsigned> ports;  // inode -> local port
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            ports[inode] = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
    std::vector<unsigned> held;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!target.starts_with("socket:[")) continue;
        auto it = ports.find(target.substr(8, target.size() - 9));
        if (it != ports.end()) held.push_back(it->second);
    }
    return held;
}

TEST(Listener, AChildInheritsNeitherTheListenerNorAConnection) {
    testing::RunningServer server;
    testing::HttpConnection connection(server.port());
    ASSERT_EQ(connection.send(testing::make_call("GET", "/health")).status, 200u);
    // The listener and the kept-alive connection it took, on the server's side.
    const auto ours = tcp_ports_of(::getpid());
    ASSERT_GE(std::count(ours.begin(), ours.end(), server.port()), 2);
    // A child started as the web view starts its processes: every descriptor left open is kept.
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    const auto held = tcp_ports_of(child);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), server.port()), 0);
}

testing::RunningServer::Setup limited(bool on_lanes = true) {
    testing::RunningServer::Setup s;
    s.options.header_read_timeout = 300ms;
    s.options.idle_timeout = 400ms;
    s.options.max_connections = 3;
    s.on_lanes = on_lanes;
    return s;
}

// The time limits hold for connections on lanes and for connections on the runtime's shared
// threads alike.
class ListenerTimeLimits : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(LanesAndShared, ListenerTimeLimits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnLanes" : "OnSharedThreads"; });

TEST_P(ListenerTimeLimits, ASlowHeaderIsCutOff) {
    testing::RunningServer server(limited(GetParam()));
    bool closed = false;
    auto reply = testing::raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, "");
    // A connection that never sends a byte goes the same way.
    reply = testing::raw_exchange(server.port(), "", 10s, &closed);
    EXPECT_TRUE(closed);
}

TEST_P(ListenerTimeLimits, AnIdleKeptAliveConnectionIsClosed) {
    testing::RunningServer server(limited(GetParam()));
    bool closed = false;
    auto reply = testing::raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(closed);
}

TEST_P(ListenerTimeLimits, AKeptAliveConnectionThatKeepsAskingStaysOpen) {
    // Each request moves the limit on: a connection busy for longer than the idle limit in all
    // is not cut off while it keeps asking.
    testing::RunningServer server(limited(GetParam()));
    testing::HttpConnection connection(server.port());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(connection.send(testing::make_call("GET", "/health")).status, 200u) << i;
        std::this_thread::sleep_for(100ms);
    }
}

// The answer a connection over a cap gets: one worded HTTP/1.1 503 the client may retry after.
void expect_busy_answer(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    EXPECT_NE(reply.find("\r\nretry-after: "), std::string::npos) << reply;
    const auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    auto json = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply;
    EXPECT_TRUE(json["detail"].is_string() && !json["detail"].get<std::string>().empty()) << reply;
}

TEST(ListenerLimits, ConnectionsBeyondTheCapAreToldSoAndClosed) {
    auto setup = limited();
    setup.options.header_read_timeout = 20s;
    setup.options.idle_timeout = 20s;
    testing::RunningServer server(std::move(setup));
    std::vector<std::unique_ptr<testing::HttpConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<testing::HttpConnection>(server.port()));
        EXPECT_EQ(held.back()->send(testing::make_call("GET", "/health")).status, 200u);
    }
    bool closed = false;
    auto reply = testing::raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s, &closed);
    EXPECT_TRUE(closed);
    expect_busy_answer(reply);
    // A client that sends nothing is told so as well, without waiting for it long.
    reply = testing::raw_exchange(server.port(), "", 10s, &closed);
    EXPECT_TRUE(closed);
    expect_busy_answer(reply);
    held.pop_back();
    // The freed slot is taken again (the server notices the close shortly after).
    for (int attempt = 0; attempt < 50; ++attempt) {
        reply = testing::raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                      10s, &closed);
        if (reply.starts_with("HTTP/1.1 200")) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

// A raw connection from a loopback address of the test's choosing (all of 127/8 is this machine).
boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& io, const char* local, std::uint16_t port) {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address_v4(local), 0});
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    return socket;
}

// What the server sends within `wait` until it closes the socket; `closed` tells whether it did.
std::string read_to_close(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait, bool& closed) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    std::array<char, 4096> chunk{};
    while (true) {
        auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
        if (n > 0) {
            got.append(chunk.data(), static_cast<std::size_t>(n));
            continue;
        }
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return got;
    }
}

// One answer read off a kept-alive connection: its head and a body of its content-length.
std::string read_answer(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    std::array<char, 4096> chunk{};
    while (true) {
        if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
            auto at = got.find("content-length: ");
            std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
            if (got.size() >= end + 4 + length) return got;
        }
        auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return got;
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Whether the server closed the socket within `wait` (a read ends with end of file or a reset).
bool closed_by_server(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    auto n = ::recv(socket.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ListenerLimits, OneClientAtItsCapLocksNoOtherOut) {
    auto setup = limited();
    setup.options.header_read_timeout = 20s;
    setup.options.idle_timeout = 20s;
    setup.options.max_connections = 8;
    setup.options.max_connections_per_client = 3;
    testing::RunningServer server(std::move(setup));
    boost::asio::io_context io;
    // The greedy client holds its three connections with requests it never finishes.
    std::vector<boost::asio::ip::tcp::socket> greedy;
    for (int i = 0; i < 3; ++i) {
        greedy.push_back(connect_from(io, "127.0.0.2", server.port()));
        boost::asio::write(greedy.back(), boost::asio::buffer(std::string_view("GET /health HTTP/1.1\r\n")));
    }
    auto fourth = connect_from(io, "127.0.0.2", server.port());
    bool closed = false;
    expect_busy_answer(read_to_close(fourth, 5s, closed));
    EXPECT_TRUE(closed) << "a connection over the client's cap is closed once told so";
    for (auto& held : greedy) EXPECT_FALSE(closed_by_server(held, 50ms)) << "the ones within it stay";

    // Others are served: the local client and another address.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(testing::http_get(server.port(), "/health").status, 200u) << i;
    auto other = connect_from(io, "127.0.0.3", server.port());
    boost::asio::write(other, boost::asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::array<char, 64> head{};
    auto n = other.read_some(boost::asio::buffer(head));
    EXPECT_TRUE(std::string_view(head.data(), n).starts_with("HTTP/1.1 200")) << std::string_view(head.data(), n);

    // Once the greedy client lets one go, it may connect again.
    greedy.pop_back();
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        auto again = connect_from(io, "127.0.0.2", server.port());
        boost::asio::write(again,
                           boost::asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        admitted = read_answer(again, 5s).starts_with("HTTP/1.1 200");
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
}

// Two hundred connections from one address against the cap as it ships: those within it are
// served, and every one beyond it is told so in words, none of them reset.
TEST(ListenerLimits, EveryConnectionOverTheAddressCapGetsAWordedAnswer) {
    testing::RunningServer server(testing::RunningServer::Setup{});
    const auto cap = ServerOptions{}.max_connections_per_client;
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < 200; ++i) {
        sockets.push_back(connect_from(io, "127.0.0.1", server.port()));
        boost::asio::write(sockets.back(),
                           boost::asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    }
    std::size_t served = 0, refused = 0;
    for (auto& socket : sockets) {
        auto answer = read_answer(socket, 10s);
        if (answer.starts_with("HTTP/1.1 200")) {
            ++served;
        } else {
            bool closed = false;
            answer += read_to_close(socket, 5s, closed);
            expect_busy_answer(answer);
            EXPECT_TRUE(closed);
            refused += answer.starts_with("HTTP/1.1 503");
        }
    }
    EXPECT_EQ(served, cap);
    EXPECT_EQ(refused, 200 - cap);
}

// The shares by address and zone, for addresses no test machine has.
TEST(ListenerLimits, SharesOfAddressesAndZonesKeepTheLoopbackReserve) {
    ConnectionContext ctx;
    ctx.options.max_connections = 64;  // a quarter kept for loopback, 3/8 a zone, 2 an address
    auto admitted = [&](const std::string& prefix, int addresses, int each) {
        int in = 0;
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < each; ++i)
                in += ctx.admit_client(boost::asio::ip::make_address(fmt::format("{}{}", prefix, a + 1)));
        return in;
    };
    EXPECT_EQ(admitted("192.168.1.", 1, 5), 2) << "one address";
    EXPECT_EQ(admitted("10.0.0.", 20, 5), 22) << "the local network as a whole";
    EXPECT_EQ(admitted("::ffff:10.9.9.", 1, 1), 0) << "a mapped address counts in its zone";
    EXPECT_EQ(admitted("93.184.215.", 20, 5), 24) << "the public zone has its own share";
    EXPECT_EQ(admitted("127.0.0.", 1, 64), 16) << "loopback takes the rest, the reserve among it";
    ctx.release_client(boost::asio::ip::make_address("10.0.0.1"));
    EXPECT_EQ(admitted("10.0.0.", 1, 1), 0) << "the network never takes the reserve";
    EXPECT_EQ(admitted("127.0.0.", 2, 1), 1);
}

// Many local-network addresses holding idle connections, from a network namespace of the test's
// own: the desk still connects, because they cannot take the loopback reserve, and none of them
// takes more than its share.
TEST(ListenerLimits, TheNetworkCannotLockTheDeskOut) {
    constexpr std::size_t kAddresses = 9;
    auto space = testing::ClientNamespace::create(kAddresses);
    if (!space) {
        if (testing::namespaces_required()) FAIL() << "no network namespace: " << space.error();
        GTEST_SKIP() << "no network namespace: " << space.error();
    }
    auto setup = limited();
    setup.local_network = true;
    setup.options.header_read_timeout = 30s;
    setup.options.idle_timeout = 30s;
    setup.options.max_connections = 64;
    setup.options.max_connections_per_client = 8;
    testing::RunningServer server(std::move(setup));

    std::vector<int> held;
    for (const auto& from : space->client_addresses()) {
        for (int i = 0; i < 8; ++i) {
            const int fd = space->connect_from(from, server.port());
            ASSERT_GE(fd, 0) << from;
            held.push_back(fd);
        }
    }
    // Every address got its first connection in and kept it.
    std::size_t open = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        pollfd readable{held[i], POLLIN, 0};
        const bool closed = ::poll(&readable, 1, i % 8 == 0 ? 1000 : 200) > 0;
        if (i % 8 == 0) {
            EXPECT_FALSE(closed) << "the first connection of " << space->client_addresses()[i / 8];
        }
        open += !closed;
    }
    EXPECT_LE(open, 64u - 16u) << "the network took the loopback reserve";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(testing::http_get(server.port(), "/health").status, 200u) << i;
    for (int fd : held) ::close(fd);
}

// Request bodies in flight from one address off the host are bounded together, over all its
// connections: a body announced beyond what is left is refused on its head, while another address
// and the same address later, once its first body is answered, are taken.
TEST(ListenerLimits, BodiesInFlightAreBoundedPerAddress) {
    auto space = testing::ClientNamespace::create(2);
    if (!space) {
        if (testing::namespaces_required()) FAIL() << "no network namespace: " << space.error();
        GTEST_SKIP() << "no network namespace: " << space.error();
    }
    testing::RunningServer::Setup setup;
    setup.local_network = true;
    setup.options.max_body_bytes_per_remote_client = 8 << 20;
    setup.options.router.access_control = [](const ServerState&) -> Middleware {
        return [](http::Request& req, const Service& next) { return next(req); };
    };
    setup.options.router.add_routes = [](Router& r) {
        r.post(
            "/api/sized",
            [](http::Request& req, AppState&) -> asio::awaitable<http::Response> {
                co_return http::Response::text(200, fmt::format("{} {}", req.body.size, req.body.over_limit));
            },
            RouteOptions{.body_limit = 16 << 20});
    };
    testing::RunningServer server(std::move(setup));
    const auto& first = space->client_addresses()[0];
    const auto& second = space->client_addresses()[1];
    constexpr std::size_t kBody = 5 << 20;
    const auto head =
        fmt::format("POST /api/sized HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kBody);
    const std::string body(kBody, 'b');

    // The first body is held open: the server told it to continue, so its head was taken.
    const int held = space->connect_from(first, server.port());
    ASSERT_GE(held, 0);
    const auto told = head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n";
    ASSERT_EQ(::send(held, told.data(), told.size(), MSG_NOSIGNAL), static_cast<ssize_t>(told.size()));
    std::string go_on;
    char byte = 0;
    while (go_on.find("\r\n\r\n") == std::string::npos && ::recv(held, &byte, 1, 0) == 1) go_on += byte;
    ASSERT_TRUE(go_on.starts_with("HTTP/1.1 100 ")) << go_on;

    // A second of the same address is refused at once, with a hint to come back.
    const auto refused = space->exchange_from(first, server.port(), head);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
    EXPECT_NE(refused.find("retry-after: 5"), std::string::npos) << refused;
    // Another address has its own share.
    const auto other = space->exchange_from(second, server.port(), head + body);
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other.substr(0, 200);
    EXPECT_NE(other.find(fmt::format("{} false", kBody)), std::string::npos) << other.substr(0, 200);

    // Once the first is answered, its address may send again.
    const auto answered = testing::exchange_on_socket(held, body, 60000);
    EXPECT_NE(answered.find(fmt::format("{} false", kBody)), std::string::npos) << answered.substr(0, 200);
    // (It is given back as the answer leaves, which may be a moment after the client has it.)
    std::string again;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do again = space->exchange_from(first, server.port(), head + body);
    while (again.starts_with("HTTP/1.1 413 ") && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200 ")) << again.substr(0, 200);
}

// A body sent a byte at a time, each byte well within the idle limit: only its pace cuts it off.
TEST_P(ListenerTimeLimits, ABodyTricklingInIsCutOffByItsPace) {
    auto setup = limited(GetParam());
    setup.options.header_read_timeout = 20s;
    setup.options.idle_timeout = 20s;
    setup.options.body_grace = 300ms;
    setup.options.body_min_rate = 1000;
    testing::RunningServer server(std::move(setup));
    boost::asio::io_context io;
    auto socket = connect_from(io, "127.0.0.1", server.port());
    constexpr int kBodyBytes = 200;
    boost::asio::write(socket, boost::asio::buffer(fmt::format(
                                   "POST /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                                   kBodyBytes)));
    int sent = 0;
    boost::system::error_code ec;
    for (; sent < kBodyBytes && !ec; ++sent) {
        boost::asio::write(socket, boost::asio::buffer("x", 1), ec);
        if (socket.available(ec) > 0) break;  // the server has answered
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(sent, kBodyBytes) << "the body was read to its end";
    std::string reply;
    std::array<char, 512> chunk{};
    while (true) {
        auto n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        reply.append(chunk.data(), n);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408")) << reply;
    EXPECT_NE(reply.find("Request body arrived too slowly"), std::string::npos) << reply;

    // The same limits let a body that arrives at once through.
    auto whole = testing::raw_exchange(server.port(),
                                       fmt::format("POST /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n"
                                                   "Connection: close\r\n\r\n{}",
                                                   kBodyBytes, std::string(kBodyBytes, 'x')));
    EXPECT_FALSE(whole.starts_with("HTTP/1.1 408")) << whole;
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 ")) << whole;
}

}  // namespace
}  // namespace mirrowdale::server
