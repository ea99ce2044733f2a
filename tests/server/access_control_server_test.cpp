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
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/api/settings", ""},
             {"DELETE", "/api/settings/x", "Bearer not-a-token"},
             {"GET", "/api/direct-files/x", "BEARER x"},
             {"GET", "/api/device-pairing/devices", ""},
         }) {
        testing::HeaderList headers;
        if (*c.authorization) headers.emplace_back("authorization", c.authorization);
        auto reply = testing::http_call(server.port(), testing::make_call(c.method, c.target, headers));
        // No route answers these paths yet: the router's own 404, never a refusal.
        EXPECT_EQ(reply.status, 404u) << c.method << " " << c.target << ": " << reply.body;
        EXPECT_EQ(reply.body, R"({"detail":"Not Found"})") << c.target;
    }
}

}  // namespace
}  // namespace mirrowdale::server
