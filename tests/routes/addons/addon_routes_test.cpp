// The add-on routes through the real router, with the peer injected where the zone matters:
// putting software on this machine is the host's alone, whoever else holds the write right, and
// an add-on the catalogue does not know is not found on every route that names one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/api_harness.hpp"

namespace mirrowdale::testing {
namespace {

using util::json;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kLan = "192.168.1.20";

struct AddonRoutes : ::testing::Test {
    ApiHarness api;
    std::string writer;
    std::string device;

    void SetUp() override {
        // The host opened its settings to the network: the refusal below is the add-on rule's own.
        api.write_settings(R"({"network":{"allow_settings_local_network":true}})");
        const auto id = api.add_user("maria", "Sunflower7", "local_network", true);
        writer = api.token_for({id, "maria", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
        api.add_device("phone-1", false);
        device = api.token_for({0, "Phone", "local_network", true, std::nullopt, std::nullopt, "phone-1"});
    }
    http::Response post(const std::string& target, const char* peer, const std::string& token) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
        return api.send({"POST", target, peer, headers, ""});
    }
};

TEST_F(AddonRoutes, SoftwareIsInstalledUpdatedAndRemovedFromThisComputerOnly) {
    const std::vector<std::string> installs = {
        "/api/addons/nosuchaddon/install", "/api/addons/nosuchaddon/update", "/api/addons/nosuchaddon/uninstall",
        "/api/addons/lada/install",        "/api/settings/cast/install",     "/api/settings/age-detection/install",
        "/api/settings/whisper/install",
    };
    for (const auto& target : installs) {
        const auto lan = post(target, kLan, writer);
        EXPECT_EQ(lan.status, 403u) << target << ": " << body_text(lan);
        EXPECT_EQ(body_json(lan)["detail"], "Add-ons are installed from this computer only") << target;
        // A paired device's credential on this machine is not the person at it either.
        const auto paired = post(target, kHost, device);
        EXPECT_EQ(paired.status, 403u) << target << ": " << body_text(paired);
    }
    // The host passes the rule (an add-on the catalogue lacks then shows it reached the route).
    for (const char* verb : {"install", "update", "uninstall"})
        EXPECT_EQ(post(fmt::format("/api/addons/nosuchaddon/{}", verb), kHost, "").status, 404u) << verb;
}

TEST_F(AddonRoutes, AnAddonTheCatalogueLacksIsNotFound) {
    for (const char* verb : {"start", "stop", "update", "install", "uninstall"}) {
        const auto r = post(fmt::format("/api/addons/nosuchaddon/{}", verb), kHost, "");
        EXPECT_EQ(r.status, 404u) << verb << ": " << body_text(r);
        EXPECT_EQ(body_json(r)["detail"], "Addon 'nosuchaddon' not found") << verb;
    }
    // Starting and stopping stay open to a writer on the network, as before.
    for (const char* verb : {"start", "stop"})
        EXPECT_EQ(post(fmt::format("/api/addons/nosuchaddon/{}", verb), kLan, writer).status, 404u) << verb;
}

}  // namespace
}  // namespace mirrowdale::testing
