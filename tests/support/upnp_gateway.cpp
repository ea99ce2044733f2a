/*
 * Runs the Python gateway script as a child process and talks to it over loopback. The constructor
 * forks, waits for the file in which the script reports its ports, and reads them. config() hands
 * the UDP port to the client under test, while mode() and calls() steer and inspect the script
 * over HTTP.
 */
#include "support/upnp_gateway.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"

namespace mirrowdale::testing {

namespace {
constexpr std::string_view kGatewayScript = MIRROWDALE_SOURCE_DIR "/tests/support/upnp_gateway.py";
}

UpnpGatewayStandIn::UpnpGatewayStandIn(const std::filesystem::path& dir) {
    const auto port_file = dir / "upnp-ports";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl("/usr/bin/python3", "python3", std::string(kGatewayScript).c_str(), port_file.c_str(), nullptr);
        ::_exit(127);
    }
    // Waits at most 200 times 50 ms, or 10 seconds, for the file to appear.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream ports(read_file(port_file));
    // The UDP port comes first, then the HTTP port. With no file content both stay 0, which the
    // check below reports as a test failure without throwing.
    ports >> udp_port_ >> http_port_;
    EXPECT_NE(http_port_, 0u) << "the gateway stand-in did not start";
}

UpnpGatewayStandIn::~UpnpGatewayStandIn() {
    // A failed fork leaves no child, and kill(-1) would signal every process there is.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

services::upnp::GatewayConfig UpnpGatewayStandIn::config() const {
    services::upnp::GatewayConfig config;
    config.discovery_address = "127.0.0.1";
    config.discovery_port = udp_port_;
    config.search_limit = std::chrono::milliseconds(2000);
    config.request_limit = std::chrono::milliseconds(2000);
    return config;
}

// Sends a JSON body such as {"mode": "x"}; any status but 200 fails the test.
void UpnpGatewayStandIn::mode(std::string_view mode) {
    auto reply = http_call(http_port_, make_call("POST", "/_mode", {{"content-type", "application/json"}},
                                                 util::json{{"mode", mode}}.dump()));
    EXPECT_EQ(reply.status, 200u);
}

util::json UpnpGatewayStandIn::calls() const { return util::json::parse(http_get(http_port_, "/_calls").body); }

}  // namespace mirrowdale::testing
