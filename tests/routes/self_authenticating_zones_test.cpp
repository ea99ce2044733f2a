// The access-control layer lets some paths through without a token: the handlers of pairing and
// sign-in check the credential or proof they are sent themselves, and the settings sections leave
// their writes to the layer.  Either way a credential counts only in the zones its access level
// admits, as for every other route, and a proof that leads to a paired device's token (and the
// asking for one) only where such a token may be used.  The table has a row for every path of the
// layer's own list and for the desktop-session callbacks, so a path added there without a row
// fails here; each row is asked from every zone, with a credential of every access level where it
// takes one.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/auth/access_control.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/device_token.hpp"
#include "services/pairing/encoding.hpp"
#include "support/api_harness.hpp"
#include "support/pairing_keys.hpp"

namespace mirrowdale::routes {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using testing::SentRequest;
using util::json;

struct Zone {
    const char* name;
    const char* peer;
};
constexpr Zone kZones[] = {{"localhost", "127.0.0.1"}, {"local_network", "192.168.1.20"}, {"public", "93.184.216.34"}};
constexpr const char* kLan = "192.168.1.20";
constexpr const char* kLevels[] = {"localhost", "local_network", "public"};

// What decides where a row's request is admitted.
enum class Rule {
    // The caller's own credential (a token, a password): the zones its access level admits; a
    // refusal is 401, from the handler or the layer.
    Caller,
    // A one-time proof that becomes, or serves a pairing that ends in, a paired device's token:
    // the zones a device token admits; a refusal is 403 and spends nothing.
    Pairing,
    // The caller's credential asking for such a proof: both rules, the zone's first.
    CallerPairing,
};

struct Caller {
    std::string name;
    std::string token;
};

struct ZoneRule;

struct Row {
    std::string_view path;  // the entry of the layer's list, or the callback's path
    Rule rule;
    // Admitted, the handler answers 200; unset: whatever the handler answers but the refusal.
    std::optional<unsigned> admitted;
    // A request carrying the caller's credential or a fresh proof made at the desk.
    std::function<SentRequest(ZoneRule&, const Caller&)> make;
};

SentRequest json_request(std::string method, std::string target, const json& body, const std::string& bearer = {}) {
    SentRequest r{std::move(method), std::move(target), "", {{"content-type", "application/json"}}, body.dump()};
    if (!bearer.empty()) r.headers.emplace_back("authorization", "Bearer " + bearer);
    return r;
}

// A write whose body is no JSON: a handler that reads one stops there, and the rows whose
// handler reads none stop what is not running or delete what does not exist.  Only the layer's
// decision shows.
SentRequest refused_write(std::string method, std::string target, const std::string& bearer) {
    return {std::move(method),
            std::move(target),
            "",
            {{"content-type", "application/json"}, {"authorization", "Bearer " + bearer}},
            "{"};
}

SentRequest get_with(std::string target, const std::string& bearer) {
    return {"GET", std::move(target), "", {{"authorization", "Bearer " + bearer}}, ""};
}

struct ZoneRule : ::testing::Test {
    ApiHarness api;
    testing::DesktopIdentity identity = testing::make_desktop_identity();

    Caller caller_of(std::string_view level) {
        const std::string name = fmt::format("user-{}", level);
        const auto id = api.add_user(name, "Sunflower7", level, true);
        return {name, api.token_for({id, name, std::string(level), true, std::nullopt, std::nullopt, std::nullopt})};
    }

    json grant_request() const {
        return json{{"desktopSessionId", "session-1"},
                    {"displayName", "Office PC"},
                    {"signingPublicKeySpki", identity.signing_spki},
                    {"encryptionPublicKeySpki", identity.encryption_spki},
                    {"publicKeyFingerprint", identity.fingerprint},
                    {"requestedScope", "local_network_write"}};
    }

    json at_desk(const SentRequest& request) {
        auto sent = request;
        sent.peer = "127.0.0.1";
        const auto r = api.send(sent);
        EXPECT_EQ(r.status, 200u) << request.target << ": " << body_text(r);
        return body_json(r);
    }

    // A desktop pairing session of this server, as its window opens one: its id and secret.
    std::pair<std::string, std::string> desktop_session() {
        const auto made = at_desk(json_request("POST", "/api/device-pairing/desktop-sessions",
                                               {{"displayName", "New PC"},
                                                {"signingPublicKeySpki", identity.signing_spki},
                                                {"encryptionPublicKeySpki", identity.encryption_spki},
                                                {"publicKeyFingerprint", identity.fingerprint}}));
        return {made["sessionId"], made["sessionSecret"]};
    }
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Pairing and sign-in: the handler checks what it is sent.
        {"/api/users/login", Rule::Caller, 200u,
         [](ZoneRule&, const Caller& c) {
             return json_request("POST", "/api/users/login", {{"username", c.name}, {"password", "Sunflower7"}});
         }},
        {"/api/users/verify", Rule::Caller, 200u,
         [](ZoneRule&, const Caller& c) {
             return json_request("POST", "/api/users/verify", {{"token", c.token}});
         }},
        {"/api/users/media-token", Rule::Caller, 200u,
         [](ZoneRule&, const Caller& c) { return get_with("/api/users/media-token", c.token); }},
        {"/api/device-pairing/grants", Rule::CallerPairing, 200u,
         [](ZoneRule& t, const Caller& c) {
             return json_request("POST", "/api/device-pairing/grants", t.grant_request(), c.token);
         }},
        {"/api/network/verify-handshake", Rule::Pairing, 200u,
         [](ZoneRule& t, const Caller&) {
             const auto qr = t.at_desk({"GET", "/api/network/qr-data", "", {}, ""});
             return json_request("POST", "/api/network/verify-handshake", {{"nonce", qr["nonce"]}});
         }},
        {"/api/device-pairing/exchange", Rule::Pairing, 200u,
         [](ZoneRule& t, const Caller& c) {
             const auto grant =
                 t.at_desk(json_request("POST", "/api/device-pairing/grants", t.grant_request(), c.token));
             const auto signature =
                 testing::openssl_sign_p256(t.identity.signing_scalar, grant["challenge"].get<std::string>());
             return json_request("POST", "/api/device-pairing/exchange",
                                 {{"grantId", grant["grantId"]},
                                  {"grantSecret", grant["grantSecret"]},
                                  {"signature", services::pairing::encode_base64url(signature)}});
         }},
        {"/api/device-pairing/desktop-sessions/{id}/deliver", Rule::Pairing, 200u,
         [](ZoneRule& t, const Caller&) {
             const auto [id, secret] = t.desktop_session();
             return json_request("POST", fmt::format("/api/device-pairing/desktop-sessions/{}/deliver", id),
                                 {{"sessionSecret", secret}, {"serverId", "host-1"}, {"encryptedPayload", "sealed"}});
         }},
        {"/api/device-pairing/desktop-sessions/{id}/verify", Rule::Pairing, 200u,
         [](ZoneRule& t, const Caller&) {
             const auto [id, secret] = t.desktop_session();
             return json_request("POST", fmt::format("/api/device-pairing/desktop-sessions/{}/verify", id),
                                 {{"sessionSecret", secret},
                                  {"publicKeyFingerprint", t.identity.fingerprint},
                                  {"callbackChallenge", "a-fresh-challenge-0001"}});
         }},
        // Settings sections: reads are open, a write (or a read of a media file) needs a credential
        // the layer admits; what the handler then answers does not matter here.
        {"/api/settings/saved-searches", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) {
             return refused_write("DELETE", "/api/settings/saved-searches/999", c.token);
         }},
        {"/api/settings/family-mode", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/family-mode", c.token); }},
        {"/api/settings/video-playback", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/video-playback", c.token); }},
        {"/api/settings/optical-flow/stop", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/optical-flow/stop", c.token); }},
        {"/api/settings/svp", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/svp/web/play", c.token); }},
        {"/api/settings/whisper", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/whisper", c.token); }},
        {"/api/settings/cast", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/cast", c.token); }},
        {"/api/settings/transcode", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/transcode/play", c.token); }},
        {"/api/settings/video-info", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return refused_write("POST", "/api/settings/video-info", c.token); }},
        {"/api/settings/util", Rule::Caller, std::nullopt,
         [](ZoneRule&, const Caller& c) { return get_with("/api/settings/util/dimensions", c.token); }},
    };
    return table;
}

bool falls_under(std::string_view target, std::string_view path) {
    target = target.substr(0, target.find('?'));
    return target == path || (target.starts_with(path) && target[path.size()] == '/');
}

TEST(ZoneRuleTable, HoldsARowForEveryPathTheLayerLetsThroughWithoutAToken) {
    const auto exempt = server::token_exempt_paths();
    for (const auto path : exempt) {
        EXPECT_TRUE(std::any_of(rows().begin(), rows().end(), [&](const Row& row) { return row.path == path; }))
            << path << " is let through without a token and has no row";
    }
    for (const auto& row : rows()) {
        const bool listed = std::find(exempt.begin(), exempt.end(), row.path) != exempt.end();
        EXPECT_TRUE(listed || server::is_desktop_session_callback(row.path)) << row.path << " is no such path";
    }
}

TEST_F(ZoneRule, EveryTokenExemptHandlerAdmitsACredentialOnlyWhereItsLevelDoes) {
    for (const char* level : kLevels) {
        const auto caller = caller_of(level);
        for (const auto& row : rows()) {
            // A proof's reach does not depend on who made it: one pass is enough.
            if (row.rule == Rule::Pairing && std::string_view(level) != "public") continue;
            for (const auto& zone : kZones) {
                const bool device_zone = server::access_level_allows_zone(server::kDeviceAccessLevel, zone.name);
                const bool caller_zone = server::access_level_allows_zone(level, zone.name);
                const unsigned refusal =
                    row.rule == Rule::Pairing || (row.rule == Rule::CallerPairing && !device_zone) ? 403u : 401u;
                const bool admitted = row.rule == Rule::Caller    ? caller_zone
                                      : row.rule == Rule::Pairing ? device_zone
                                                                  : caller_zone && device_zone;
                auto request = row.make(*this, caller);
                ASSERT_TRUE(server::is_desktop_session_callback(row.path) || falls_under(request.target, row.path))
                    << request.target << " is not under " << row.path;
                request.peer = zone.peer;
                const auto r = api.send(request);
                const auto with =
                    row.rule == Rule::Pairing ? std::string("a pairing proof") : fmt::format("a {} credential", level);
                const auto where = fmt::format("{} with {} from {}: {}", request.target, with, zone.name, body_text(r));
                if (!admitted) {
                    EXPECT_EQ(r.status, refusal) << where;
                } else if (row.admitted) {
                    EXPECT_EQ(r.status, *row.admitted) << where;
                } else {
                    EXPECT_NE(r.status, refusal) << where;
                }
                if (!admitted && row.rule == Rule::Pairing) {
                    request.peer = kLan;
                    EXPECT_EQ(api.send(request).status, 200u) << request.target << ": the refusal spent the proof";
                }
            }
        }
    }
}

}  // namespace
}  // namespace mirrowdale::routes
