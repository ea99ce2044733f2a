// The listener's start sequence and the limits that keep connections from piling up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/listener.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/log.hpp"
#include "state/server_state.hpp"

namespace mirrowdale::server {
namespace {

using namespace std::chrono_literals;

TEST(LocalNetworkSetting, OnlyAStoredJsonTrueSwitchesItOn) {
    struct Case {
        std::optional<std::string> file;
        bool enabled;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {R"({"network":{"local_network_enabled":true}})", true},
        {R"({"network":{"local_network_enabled":false}})", false},
        {R"({"network":{"local_network_enabled":"true"}})", false},
        {R"({"network":{"local_network_enabled":1}})", false},
        {R"({"network":true})", false},
        {R"([{"network":{"local_network_enabled":true}}])", false},
        {R"({"network":{"local_network_enabled":true}} trailing)", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        if (c.file) std::ofstream(dir / "settings.json") << *c.file;
        EXPECT_EQ(is_local_network_enabled(dir.path()), c.enabled) << c.file.value_or("(no file)");
    }
}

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

TEST(ListenerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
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
    EXPECT_EQ(reply, "");
    held.pop_back();
    // The freed slot is taken again (the server notices the close shortly after).
    for (int attempt = 0; attempt < 50; ++attempt) {
        reply = testing::raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                      10s, &closed);
        if (!reply.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

}  // namespace
}  // namespace mirrowdale::server
