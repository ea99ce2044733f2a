// The handlers the access-control layer lets through without a token check the credential they
// are given themselves; each must hold it to the zones its access level admits, as the layer
// does for every other route.  One table over all of them: every handler, from every zone, with
// a credential of every access level.

#include <gtest/gtest.h>

#include <functional>

#include "server/auth/client_zone.hpp"
#include "services/pairing/encoding.hpp"
#include "support/api_harness.hpp"
#include "support/pairing_keys.hpp"

namespace mirrowdale::routes {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

struct Zone {
    const char* name;
    const char* peer;
};
constexpr Zone kZones[] = {{"localhost", "127.0.0.1"}, {"local_network", "192.168.1.20"}, {"public", "93.184.216.34"}};
constexpr const char* kLevels[] = {"localhost", "local_network", "public"};

json grant_request(const testing::DesktopIdentity& id) {
    return json{{"desktopSessionId", "session-1"},         {"displayName", "Office PC"},
                {"signingPublicKeySpki", id.signing_spki}, {"encryptionPublicKeySpki", id.encryption_spki},
                {"publicKeyFingerprint", id.fingerprint},  {"requestedScope", "local_network_write"}};
}

struct ZoneRule : ::testing::Test {
    ApiHarness api;

    // A user of the access level and an unscoped token of theirs.
    std::pair<std::string, std::string> user_of(std::string_view level) {
        const std::string name = fmt::format("user-{}", level);
        const auto id = api.add_user(name, "Sunflower7", level, true);
        return {name, api.token_for({id, name, std::string(level), true, std::nullopt, std::nullopt, std::nullopt})};
    }
};

// Handlers that take a user's credential: its access level decides where it opens them.
TEST_F(ZoneRule, UserCredentialsOpenTheSelfCheckingHandlersOnlyFromZonesTheirLevelAdmits) {
    struct Handler {
        const char* name;
        std::function<http::Response(ApiHarness&, const std::string& user, const std::string& token,
                                     const std::string& peer)>
            call;
    };
    const auto identity = testing::make_desktop_identity();
    const Handler handlers[] = {
        {"login",
         [](ApiHarness& api, const std::string& user, const std::string&, const std::string& peer) {
             return api.send_json("POST", "/api/users/login", {{"username", user}, {"password", "Sunflower7"}}, peer);
         }},
        {"verify",
         [](ApiHarness& api, const std::string&, const std::string& token, const std::string& peer) {
             return api.send_json("POST", "/api/users/verify", {{"token", token}}, peer);
         }},
        {"media token",
         [](ApiHarness& api, const std::string&, const std::string& token, const std::string& peer) {
             return api.send({"GET", "/api/users/media-token", peer, {{"authorization", "Bearer " + token}}, ""});
         }},
        {"pairing grant",
         [&identity](ApiHarness& api, const std::string&, const std::string& token, const std::string& peer) {
             return api.send_json("POST", "/api/device-pairing/grants", grant_request(identity), peer, token);
         }},
    };
    for (const char* level : kLevels) {
        const auto [user, token] = user_of(level);
        for (const auto& zone : kZones) {
            const bool admitted = server::access_level_allows_zone(level, zone.name);
            for (const auto& handler : handlers) {
                const auto r = handler.call(api, user, token, zone.peer);
                EXPECT_EQ(r.status, admitted ? 200u : 401u)
                    << handler.name << " with a " << level << " credential from " << zone.name << ": " << body_text(r);
            }
        }
    }
}

// Handlers whose proof becomes a paired device's token: they answer only where a device token
// may be used, and a refusal spends nothing.
TEST_F(ZoneRule, PairingProofsBecomeDeviceTokensOnlyWhereDeviceTokensWork) {
    const auto [user, writer] = user_of("public");
    const auto identity = testing::make_desktop_identity();
    for (const auto& zone : kZones) {
        const bool admitted = server::access_level_allows_zone("local_network", zone.name);

        const std::string nonce = body_json(api.send({"GET", "/api/network/qr-data", "127.0.0.1", {}, ""}))["nonce"];
        auto handshake = api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}}, zone.peer);
        EXPECT_EQ(handshake.status, admitted ? 200u : 403u) << zone.name << ": " << body_text(handshake);

        auto grant = body_json(
            api.send_json("POST", "/api/device-pairing/grants", grant_request(identity), "127.0.0.1", writer));
        const json proof{{"grantId", grant["grantId"]},
                         {"grantSecret", grant["grantSecret"]},
                         {"signature", services::pairing::encode_base64url(testing::openssl_sign_p256(
                                           identity.signing_scalar, grant["challenge"].get<std::string>()))}};
        auto exchanged = api.send_json("POST", "/api/device-pairing/exchange", proof, zone.peer);
        EXPECT_EQ(exchanged.status, admitted ? 200u : 403u) << zone.name << ": " << body_text(exchanged);
        if (!admitted) {
            EXPECT_EQ(api.send_json("POST", "/api/device-pairing/exchange", proof, "192.168.1.20").status, 200u)
                << "the refused exchange left its grant unspent";
        }
    }
}

}  // namespace
}  // namespace mirrowdale::routes
