// The UPnP routes against a gateway stand-in on loopback: what the gateway is asked to do, what
// the routes answer when it refuses, is missing or answers badly, and that the mappings this
// process made go away when UPnP is turned off or the server shuts down.

#include <gtest/gtest.h>

#include "server/local_ip.hpp"
#include "services/upnp/port_mappings.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/upnp_gateway.hpp"

namespace mirrowdale::routes::network {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

class UpnpRoutes : public ::testing::Test {
protected:
    UpnpRoutes() : gateway(dir.path()) { services::upnp::set_gateway_config(gateway.config()); }
    ~UpnpRoutes() override {
        api.state()->port_mappings->remove_all();
        services::upnp::set_gateway_config({});
    }
    // Goes through the settings route because turning UPnP off there also removes the mappings. A
    // failed assertion here leaves only this helper, not the calling test.
    void enable(bool on) {
        auto saved = api.send_json("POST", "/api/network", {{"upnp_enabled", on}});
        ASSERT_EQ(saved.status, 200u) << body_text(saved);
    }
    // The recorded calls of one action.
    std::vector<json> calls(std::string_view action) {
        // Keeps only the arguments, in the order the gateway recorded them, so back() is the
        // latest call of that action.
        std::vector<json> found;
        for (auto& call : gateway.calls())
            if (call["action"] == action) found.push_back(call["args"]);
        return found;
    }
    http::Response open(const json& body) { return api.send_json("POST", "/api/network/upnp/open-port", body); }
    http::Response get(std::string target) { return api.send({"GET", std::move(target), "127.0.0.1", {}, ""}); }

    testing::TempDir dir;
    testing::UpnpGatewayStandIn gateway;
    ApiHarness api;
};

// Follows two mappings, one TCP and one UDP, from opening through listing and renewal to their
// removal when the setting is turned off.
TEST_F(UpnpRoutes, MapsThisDesktopWithARenewedLeaseAndRemovesItWhenTurnedOff) {
    enable(true);
    auto found = api.send_json("POST", "/api/network/upnp/discover", json::object());
    ASSERT_EQ(found.status, 200u) << body_text(found);
    const auto addr = "127.0.0.1:" + std::to_string(gateway.http_port());
    EXPECT_EQ(body_json(found), (json{{"success", true},
                                      {"gateway_found", true},
                                      {"gateway",
                                       {{"addr", addr},
                                        {"root_url", "http://" + addr + "/rootDesc.xml"},
                                        {"control_url", "http://" + addr + "/ctl/IPConn"}}}}));

    // Only the external port is given. The internal port then takes the same number, the protocol
    // is TCP and the description is the program's name.
    auto opened = open({{"external_port", 8790}});
    ASSERT_EQ(opened.status, 200u) << body_text(opened);
    EXPECT_EQ(body_json(opened), (json{{"success", true},
                                       {"external_port", 8790},
                                       {"internal_port", 8790},
                                       {"protocol", "TCP"},
                                       {"description", "Mirrowdale"}}));
    auto added = calls("AddPortMapping");
    ASSERT_EQ(added.size(), 1u);
    // Arguments travel to the gateway as text, numbers included. The lease is 3600 seconds, and
    // the target is this machine's own detected address, with "?" as the expected text where none
    // is found.
    EXPECT_EQ(added[0], (json{{"NewRemoteHost", ""},
                              {"NewExternalPort", "8790"},
                              {"NewProtocol", "TCP"},
                              {"NewInternalPort", "8790"},
                              {"NewInternalClient", server::detect_local_ip().value_or("?")},
                              {"NewEnabled", "1"},
                              {"NewPortMappingDescription", "Mirrowdale"},
                              {"NewLeaseDuration", "3600"}}));

    // A description the gateway must not read as markup, on UDP, with a null internal port.
    auto udp =
        open({{"external_port", 9000}, {"internal_port", nullptr}, {"protocol", "udp"}, {"description", "<b>&'"}});
    ASSERT_EQ(udp.status, 200u) << body_text(udp);
    // The protocol was sent in lower case and comes back in upper case.
    EXPECT_EQ(body_json(udp)["protocol"], "UDP");
    // The recorded text is what went over the wire: each of the markup characters in <b>&' is
    // escaped.
    EXPECT_EQ(calls("AddPortMapping").back()["NewPortMappingDescription"], "&lt;b&gt;&amp;&apos;");

    auto listed = get("/api/network/upnp/mappings");
    ASSERT_EQ(listed.status, 200u) << body_text(listed);
    auto mappings = body_json(listed)["mappings"];
    ASSERT_EQ(mappings.size(), 2u);
    // In the listing, ports, lease and the enabled flag are numbers and a boolean again, not the
    // gateway's text.
    EXPECT_EQ(mappings[0], (json{{"description", "Mirrowdale"},
                                 {"enabled", true},
                                 {"external_port", 8790},
                                 {"internal_client", server::detect_local_ip().value_or("?")},
                                 {"internal_port", 8790},
                                 {"lease_duration", 3600},
                                 {"protocol", "TCP"},
                                 {"remote_host", ""}}));
    // Entries are fetched by index until the gateway refuses one: 0 and 1 are the two mappings,
    // and 2 ends the walk.
    EXPECT_EQ(calls("GetGenericPortMappingEntry").size(), 3u) << "indexes 0 to 2, the last one refused";

    auto external = get("/api/network/upnp/external-ip");
    EXPECT_EQ(body_json(external), (json{{"success", true}, {"external_ip", "203.0.113.7"}}));

    api.state()->port_mappings->renew_now();
    // Two calls from opening the ports plus one renewal for each kept mapping make four.
    EXPECT_EQ(calls("AddPortMapping").size(), 4u) << "both leases renewed";

    // The test does not wait after this call, so both deletions must be done by the time the
    // settings request has answered.
    enable(false);
    auto deleted = calls("DeletePortMapping");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0], (json{{"NewRemoteHost", ""}, {"NewExternalPort", "8790"}, {"NewProtocol", "TCP"}}));
    EXPECT_EQ(deleted[1]["NewProtocol"], "UDP");
    EXPECT_EQ(body_json(get("/api/network/upnp/mappings"))["mappings"], json::array());
}

TEST_F(UpnpRoutes, RefusalsSendNothingToTheGateway) {
    // The setting is still off here, and that alone refuses a request which is otherwise valid.
    auto off = open({{"external_port", 8790}});
    EXPECT_EQ(off.status, 400u);
    EXPECT_EQ(body_json(off)["detail"], "UPnP is turned off in the network settings");
    enable(true);
    auto sctp = open({{"external_port", 8790}, {"protocol", "sctp"}});
    EXPECT_EQ(sctp.status, 400u);
    // The message shows the name in upper case, so the protocol is converted before it is checked.
    EXPECT_EQ(body_json(sctp)["detail"], "Invalid protocol 'SCTP'. Must be TCP or UDP");
    // A port out of range or missing from the body is a 422, but the same bad port in the path of
    // close-port is a 400.
    EXPECT_EQ(open({{"external_port", 70000}}).status, 422u);
    EXPECT_EQ(open({{"protocol", "TCP"}}).status, 422u);
    EXPECT_EQ(api.send({"DELETE", "/api/network/upnp/close-port/70000", "127.0.0.1", {}, ""}).status, 400u);
    // None of the refused requests, including those sent with UPnP on, may reach the gateway.
    EXPECT_EQ(gateway.calls(), json::array());
}

TEST_F(UpnpRoutes, GatewayRefusalIsShownWithItsCode) {
    enable(true);
    gateway.mode("refuse");
    auto refused = open({{"external_port", 8790}});
    EXPECT_EQ(refused.status, 500u);
    // The gateway's own code and text are passed through behind the route's message.
    EXPECT_EQ(body_json(refused)["detail"],
              "Failed to add UPnP port mapping: Gateway error 718: ConflictInMappingEntry");
    // A refused mapping must not be remembered, or it would later be renewed and deleted as if it
    // existed.
    EXPECT_TRUE(api.state()->port_mappings->kept().empty());

    // Close-port removes the TCP mapping only: with none, the gateway's own refusal comes back.
    gateway.mode("ok");
    // Only a UDP mapping exists on port 9000, so close-port, which asks for TCP, gets error 714
    // from the gateway.
    ASSERT_EQ(open({{"external_port", 9000}, {"protocol", "UDP"}}).status, 200u);
    auto closed = api.send({"DELETE", "/api/network/upnp/close-port/9000", "127.0.0.1", {}, ""});
    EXPECT_EQ(closed.status, 500u);
    EXPECT_EQ(body_json(closed)["detail"], "Failed to remove UPnP port mapping: Gateway error 714: NoSuchEntryInArray");
    // The same port can be mapped once for each protocol, so the TCP mapping is added beside the
    // UDP one and can now be closed.
    ASSERT_EQ(open({{"external_port", 9000}}).status, 200u);
    closed = api.send({"DELETE", "/api/network/upnp/close-port/9000", "127.0.0.1", {}, ""});
    EXPECT_EQ(body_json(closed), (json{{"success", true}, {"external_port", 9000}}));
    ASSERT_EQ(api.state()->port_mappings->kept().size(), 1u) << "the UDP mapping is still kept";
}

TEST_F(UpnpRoutes, PermanentOnlyGatewayGetsAPermanentMappingThatShutdownRemoves) {
    enable(true);
    gateway.mode("permanent-only");
    ASSERT_EQ(open({{"external_port", 8790}}).status, 200u);
    auto added = calls("AddPortMapping");
    // The first request is refused by this kind of gateway, and the second asks again with lease
    // 0, which stands for no expiry.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1]["NewLeaseDuration"], "0");
    // A mapping without expiry would stay on the gateway after the program ends, so shutdown has
    // to delete it explicitly.
    api.state()->shutdown_once.run_once();
    EXPECT_EQ(calls("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(api.state()->port_mappings->kept().empty());
}

// UPnP stays turned off in this test: searching, listing and asking for the external address still
// look for a gateway, unlike open-port.
TEST_F(UpnpRoutes, AnswersWithoutAUsableGateway) {
    struct Case {
        const char* mode;
        const char* error;  // what the search's error says
    };
    // The modes cover no answer at all, broken XML, a description over 262144 bytes (256 KiB), one
    // that does not finish in time, and a control URL on a host other than the one that answered.
    for (auto [mode, error] :
         {Case{"silent", "no gateway answered the search within 300ms"}, Case{"malformed", "Malformed XML"},
          Case{"huge", "device description: answer larger than 262144 bytes"},
          Case{"stall", "device description: timed out after 2s"},
          Case{"foreign", "control URL http://192.0.2.77:5000/ctl/IPConn points at another host"}}) {
        SCOPED_TRACE(mode);
        auto config = gateway.config();
        // The shorter limit keeps the silent case quick, and its value appears in that case's
        // expected message, so the two must change together.
        config.search_limit = std::chrono::milliseconds(300);
        services::upnp::set_gateway_config(config);
        gateway.mode(mode);
        auto found = body_json(api.send_json("POST", "/api/network/upnp/discover", json::object()));
        EXPECT_EQ(found["success"], false);
        EXPECT_EQ(found["gateway_found"], false);
        EXPECT_TRUE(found["error"].get<std::string>().starts_with("No UPnP gateway found: ")) << found;
        // The fixed opening is followed by the cause, which is searched for because other text may
        // surround it.
        EXPECT_NE(found["error"].get<std::string>().find(error), std::string::npos) << found;

        auto listed = get("/api/network/upnp/mappings");
        EXPECT_EQ(listed.status, 200u);
        // Listing treats a missing gateway as an empty success with a note, while the external
        // address has nothing to return and fails with 500.
        EXPECT_EQ(body_json(listed),
                  (json{{"success", true}, {"mappings", json::array()}, {"note", "No UPnP gateway found"}}));
        auto external = get("/api/network/upnp/external-ip");
        EXPECT_EQ(external.status, 500u);
        EXPECT_TRUE(body_json(external)["detail"].get<std::string>().starts_with("UPnP gateway discovery failed: "));
    }
    EXPECT_EQ(gateway.calls(), json::array()) << "no control point was called";
}

}  // namespace
}  // namespace mirrowdale::routes::network
