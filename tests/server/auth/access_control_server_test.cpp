// Over real loopback sockets every client is the host machine: the access-control layer lets it
// through whatever it carries.  The other zones are covered by injecting the peer address.

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::server {
namespace {

TEST(AccessControlOverSockets, LoopbackIsAlwaysTheHostMachine) {
    testing::RunningServer server;
    struct Case {
        const char* method;
        const char* target;
        const char* authorization;
        const char* body;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/api/settings/no-such-section", "", R"({"detail":"Not Found"})"},
             {"DELETE", "/api/settings/x", "Bearer not-a-token", R"({"detail":"Not Found"})"},
             {"GET", "/api/direct-files/x", "BEARER x", R"({"detail":"Direct media file is no longer available"})"},
             {"DELETE", "/api/device-pairing/devices/none", "",
              R"({"detail":"Paired device does not exist or is already revoked"})"},
         }) {
        testing::HeaderList headers;
        if (*c.authorization) headers.emplace_back("authorization", c.authorization);
        auto reply = testing::http_call(server.port(), testing::make_call(c.method, c.target, headers));
        // The router's or the route's own 404 for what is not there, never a refusal.
        EXPECT_EQ(reply.status, 404u) << c.method << " " << c.target << ": " << reply.body;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

}  // namespace
}  // namespace mirrowdale::server
