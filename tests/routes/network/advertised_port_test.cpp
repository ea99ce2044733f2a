// The addresses the server hands to other devices, from the real server on a loopback port: they
// name the port it listens on, never the stored `local_port` it may not have been started with.

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::network {
namespace {

using testing::http_call;
using testing::make_call;
using util::json;

json get_json(std::uint16_t port, const std::string& target) {
    auto reply = testing::http_get(port, target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

TEST(AdvertisedPort, EveryAddressNamesTheListeningPort) {
    testing::RunningServer server;
    const auto port = server.port();
    ASSERT_NE(port, 8790u);
    const json body = {{"local_network_enabled", true}, {"local_port", 8790}};
    auto saved =
        http_call(port, make_call("POST", "/api/network", {{"content-type", "application/json"}}, body.dump()));
    ASSERT_EQ(saved.status, 200u) << saved.body;

    EXPECT_EQ(get_json(port, "/api/share/network-info")["port"], port);
    const json config = get_json(port, "/api/network");
    EXPECT_EQ(config["settings"]["local_port"], 8790);
    const json qr = get_json(port, "/api/network/qr-data");
    if (config["local_ip"].is_string()) {
        const std::string expected = "http://" + config["local_ip"].get<std::string>() + ":" + std::to_string(port);
        EXPECT_EQ(config["local_url"], expected);
        EXPECT_EQ(qr["local"], expected) << qr.dump();
    } else {
        // A machine with no network address advertises none.
        EXPECT_TRUE(config["local_url"].is_null());
    }
}

}  // namespace
}  // namespace mirrowdale::routes::network
