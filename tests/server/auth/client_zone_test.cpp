/*
 * Checks the three steps that turn a peer address into an access decision: sorting the address
 * into a zone, converting the zone to and from its text, and asking whether an access level covers
 * that zone's text. The text forms link the last two steps, so their spelling must stay the same
 * in both.
 */
#include "server/auth/client_zone.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirrowdale::server {
namespace {

TEST(ClassifyClientZone, AddressTable) {
    struct Case {
        const char* address;
        ClientZone zone;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", ClientZone::Localhost},
        {"127.255.3.4", ClientZone::Localhost},
        {"::1", ClientZone::Localhost},
        {"::ffff:127.0.0.1", ClientZone::Localhost},
        {"10.0.0.1", ClientZone::LocalNetwork},
        {"10.255.255.255", ClientZone::LocalNetwork},
        {"172.16.0.1", ClientZone::LocalNetwork},
        {"172.31.0.1", ClientZone::LocalNetwork},
        {"172.32.0.1", ClientZone::Public},
        {"172.15.255.255", ClientZone::Public},
        {"192.168.1.5", ClientZone::LocalNetwork},
        {"192.169.0.1", ClientZone::Public},
        {"169.254.10.10", ClientZone::LocalNetwork},
        {"100.64.0.1", ClientZone::LocalNetwork},
        {"100.127.255.255", ClientZone::LocalNetwork},
        {"100.128.0.1", ClientZone::Public},
        {"0.0.0.0", ClientZone::Public},
        {"8.8.8.8", ClientZone::Public},
        {"::ffff:192.168.1.5", ClientZone::LocalNetwork},
        {"::ffff:8.8.8.8", ClientZone::Public},
        {"fd7a:115c:a1e0::7", ClientZone::LocalNetwork},
        {"fd7a:115c:a1e1::7", ClientZone::Public},
        {"fd00::1", ClientZone::Public},
        {"fe80::1", ClientZone::Public},
        {"::", ClientZone::Public},
        {"::192.168.1.5", ClientZone::Public},
        {"::127.0.0.1", ClientZone::Public},
        {"2001:db8::1", ClientZone::Public},
    };
    for (const auto& c : cases) {
        // make_address throws on malformed text, so a mistyped row ends the test instead of being
        // classified.
        EXPECT_EQ(classify_client_zone(boost::asio::ip::make_address(c.address)), c.zone) << c.address;
    }
}

TEST(ClientZoneText, RoundTripsAndDefaultsToPublic) {
    for (auto zone : {ClientZone::Localhost, ClientZone::LocalNetwork, ClientZone::Public}) {
        EXPECT_EQ(zone_from_text(zone_text(zone)), zone);
    }
    // Matching is case-sensitive, and unknown text falls back to the zone with the fewest rights.
    EXPECT_EQ(zone_from_text("Localhost"), ClientZone::Public);
    // The round trip would still hold if both directions changed together, so one spelling is
    // fixed here.
    EXPECT_EQ(zone_text(ClientZone::LocalNetwork), "local_network");
}

// Levels nest: localhost covers one zone, local_network two and public all three. An unknown,
// empty or wrongly cased level covers none, not even localhost.
TEST(AccessLevelAllowsZone, LevelTable) {
    struct Case {
        const char* level;
        bool localhost, local_network, public_zone;
    };
    const std::vector<Case> cases = {
        {"localhost", true, false, false},
        {"local_network", true, true, false},
        {"public", true, true, true},
        {"Public", false, false, false},
        {"", false, false, false},
        {"admin", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access_level_allows_zone(c.level, "localhost"), c.localhost) << c.level;
        EXPECT_EQ(access_level_allows_zone(c.level, "local_network"), c.local_network) << c.level;
        EXPECT_EQ(access_level_allows_zone(c.level, "public"), c.public_zone) << c.level;
        // An unknown zone name is refused even at the public level; unlike zone_from_text, this
        // check does not treat it as public.
        EXPECT_FALSE(access_level_allows_zone(c.level, "LAN")) << c.level;
    }
}

}  // namespace
}  // namespace mirrowdale::server
