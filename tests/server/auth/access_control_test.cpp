/*
 * Sends requests with a made-up peer address through the test harness and checks whether the
 * access-control layer lets them through or which of its three refusals comes back. The fixture
 * stores users and devices first, then mints tokens that agree or disagree with those rows, so a
 * table row needs just a token, a path, a peer and the LAN setting. The classifier turns each
 * response into an outcome by its error text, since two refusals share status 403. Separate tests
 * fix the exact refusal bodies and call the settings check and the callback path check directly.
 */
#include "server/auth/access_control.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/api_harness.hpp"

namespace mirrowdale::server {
namespace {

using testing::ApiHarness;
using testing::SentRequest;

// One peer address for each client zone: loopback, private LAN and public. A row may also pass an
// empty peer, which has to be treated as public: the local_network token that works from LAN gets
// a 401 there.
constexpr const char* HOST = "127.0.0.1";
constexpr const char* LAN = "192.168.1.5";
constexpr const char* PUB = "8.8.8.8";

// Pass means that the layer did not refuse, not that the request succeeded: a 404 or a validation
// error from further in is still Pass. The two 403 outcomes are kept apart because they come from
// different rules, the write rule and the host-area rule.
enum class Outcome { Pass, Auth401, Write403, Local403 };

// Gives outcomes a readable form, so a failed table row prints words instead of an enum's number.
const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Pass: return "pass";
        case Outcome::Auth401: return "401 authentication required";
        case Outcome::Write403: return "403 write access required";
        case Outcome::Local403: return "403 localhost only";
    }
    // Reached just for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new outcome is added without a name.
    return "?";
}

// What the access-control layer did with a response that came back.
Outcome classify(const http::Response& res) {
    // The decision rests on the error key. The router's {"detail":"Not Found"} has none and so
    // counts as Pass, and so does a body that is not a JSON object.
    auto body = testing::body_json(res);
    if (!body.is_object() || !body.contains("error")) return Outcome::Pass;
    // These three texts must match the layer's wording exactly. If one is reworded there, its
    // refusals fall through to Pass here and the rows expecting them fail.
    auto error = body["error"].get<std::string>();
    if (error == "Authentication required") return Outcome::Auth401;
    if (error == "Write access required") return Outcome::Write403;
    if (error == "This endpoint is only accessible from localhost") return Outcome::Local403;
    // An error text other than those three did not come from a refusal known here, so the request
    // is taken to have got past the layer.
    return Outcome::Pass;
}

// GoogleTest builds a new fixture for each test, so the tests start from their own harness, rows
// and tokens. Within one test the rows and tokens are shared by every request.
class AccessControl : public ::testing::Test {
protected:
    // Users must be added before their tokens are made, because the returned ids go into the
    // claims. The last two arguments are the access level and the write flag, the values that the
    // stored row grants.
    void SetUp() override {
        auto rw_id = api.add_user("rw", "Password1", "local_network", true);
        auto ro_id = api.add_user("ro", "Password1", "local_network", false);
        auto pub_id = api.add_user("pub", "Password1", "public", true);
        auto host_id = api.add_user("hostonly", "Password1", "localhost", true);
        auto gone_id = api.add_user("gone", "Password1", "local_network", true);
        // The token for this user is still minted below with a valid expiry and level, so the
        // inactive row is what must cause its 401.
        api.set_user_active(gone_id, false);
        // The flag marks the device as revoked: dev-1 is usable and dev-2 is not, while their
        // tokens differ just in the device id.
        api.add_device("dev-1", false);
        api.add_device("dev-2", true);
        // One hour ahead keeps the user tokens valid for the whole run. Device tokens are given no
        // expiry at all.
        const std::int64_t later = unix_now_seconds() + 3600;
        // The claims are, in order, user id, name, access level, write flag, expiry, token type
        // and device id. Ordinary user tokens leave the last two unset.
        rw = api.token_for({rw_id, "rw", "local_network", true, later, std::nullopt, std::nullopt});
        ro = api.token_for({ro_id, "ro", "local_network", false, later, std::nullopt, std::nullopt});
        // The token claims write access, the row does not grant it: the row wins.
        ro_claiming_write = api.token_for({ro_id, "ro", "public", true, later, std::nullopt, std::nullopt});
        pub = api.token_for({pub_id, "pub", "public", true, later, std::nullopt, std::nullopt});
        host_level = api.token_for({host_id, "hostonly", "localhost", true, later, std::nullopt, std::nullopt});
        gone = api.token_for({gone_id, "gone", "local_network", true, later, std::nullopt, std::nullopt});
        // Belongs to the same active user as rw but has the type "media". The table accepts it in
        // the query of a GET for an image file and refuses it in the Authorization header.
        media = api.token_for({rw_id, "rw", "local_network", false, later, "media", std::nullopt});
        gone_media = api.token_for({gone_id, "gone", "local_network", false, later, "media", std::nullopt});
        // Device tokens carry user id 0 and are tied to their row by the device id. This one
        // claims write access, yet the table still expects a 403 when it installs an add-on,
        // mounts a library or adds a directory.
        device = api.token_for({0, "Phone", "local_network", true, std::nullopt, std::nullopt, "dev-1"});
        revoked_device = api.token_for({0, "Phone", "local_network", true, std::nullopt, std::nullopt, "dev-2"});
        // Has user id 0 and no device id, so there is no device row to vouch for it, and reading
        // images with it gives a 401.
        legacy = api.token_for({0, "qr_paired_device", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
    }

    ApiHarness api;
    std::string rw, ro, ro_claiming_write, pub, host_level, gone, media, gone_media, device, revoked_device, legacy;
};

// One complete request and its expected outcome. The peer may be empty but not null, because the
// failure message dereferences it.
struct Row {
    const char* name;
    const char* method;
    std::string target;
    const char* peer;
    std::string authorization;  // the whole header value; empty: none
    // Sets the host's LAN settings switch for this request. It matters for the settings and user
    // areas; direct files, the paired device list and the remote proxy stay closed to the LAN even
    // when it is true.
    bool lan_settings_allowed;
    Outcome expected;
};

// Many rows fix which rule answers when several apply. A read-only DELETE on /api/settings/x gives
// the write refusal even with LAN settings allowed, so the write rule precedes the host-area rule.
// The rowless device token gets a 401 on /api/directories/1 but the localhost refusal on
// /api/users/1, so the host-area rule can answer before the missing row does.
TEST_F(AccessControl, WhichLayerSeesWhat) {
    // Covers the usual header form. Rows about the scheme's spelling write the header out
    // themselves: "bearer" is accepted and "BEARER" is not.
    auto b = [](const std::string& token) { return "Bearer " + token; };
    // Neighbouring rows often differ in one detail, and that detail is the rule. /watch/1 is
    // public but /watch is not, and /api is public but /api/ is not. Path matching also differs by
    // rule: /api/settingsfoo is still held to the settings area by its raw prefix, while
    // /api/directoriesx is outside the directories area, so a device may post to it.
    const std::vector<Row> rows = {
        // Public paths and the host machine.
        {"options anywhere", "OPTIONS", "/api/settings", PUB, "", false, Outcome::Pass},
        {"/api is public", "GET", "/api", PUB, "", false, Outcome::Pass},
        {"/api/ is not", "GET", "/api/", PUB, "", false, Outcome::Auth401},
        {"raw prefix /healthz", "GET", "/healthz", PUB, "", false, Outcome::Pass},
        {"raw prefix /docs/x", "GET", "/docs/x", PUB, "", false, Outcome::Pass},
        {"thumbnails", "GET", "/thumbnails/ab.webp", PUB, "", false, Outcome::Pass},
        {"/watch/1", "GET", "/watch/1", PUB, "", false, Outcome::Pass},
        {"/watch without slash", "GET", "/watch", PUB, "", false, Outcome::Auth401},
        {"host machine, no token", "GET", "/api/images", HOST, "", false, Outcome::Pass},
        {"host machine, malformed token", "DELETE", "/api/settings/x", HOST, "Bearer nonsense", false, Outcome::Pass},
        {"host machine, remote proxy", "GET", "/remote/x", HOST, "", false, Outcome::Pass},
        {"no peer address is public", "GET", "/api/images", "", b(rw), false, Outcome::Auth401},
        // Header credentials.
        {"lan user token", "GET", "/api/images", LAN, b(rw), false, Outcome::Pass},
        {"lower-case scheme", "GET", "/api/images", LAN, "bearer " + rw, false, Outcome::Pass},
        {"capital scheme", "GET", "/api/images", LAN, "BEARER " + rw, false, Outcome::Auth401},
        {"media token in header", "GET", "/api/images/5/file", LAN, b(media), false, Outcome::Auth401},
        {"deactivated user", "GET", "/api/images", LAN, b(gone), false, Outcome::Auth401},
        {"localhost level from lan", "GET", "/api/images", LAN, b(host_level), false, Outcome::Auth401},
        {"local_network level from public", "GET", "/api/images", PUB, b(rw), false, Outcome::Auth401},
        {"public level from public", "GET", "/api/images", PUB, b(pub), false, Outcome::Pass},
        {"paired device", "GET", "/api/images", LAN, b(device), false, Outcome::Pass},
        {"revoked device", "GET", "/api/images", LAN, b(revoked_device), false, Outcome::Auth401},
        {"device token without a device row", "GET", "/api/images", LAN, b(legacy), false, Outcome::Auth401},
        // Query (media) credentials.
        {"media token on a file", "GET", "/api/images/5/file?a=1&token=" + media, LAN, "", false, Outcome::Pass},
        {"media token, header not ascii", "GET", "/api/images/5/file?token=" + media, LAN, "Bearer \x80", false,
         Outcome::Pass},
        {"xtoken is not a token", "GET", "/api/images/5/file?xtoken=" + media, LAN, "", false, Outcome::Auth401},
        {"only the first token field", "GET", "/api/images/5/file?token=bad&token=" + media, LAN, "", false,
         Outcome::Auth401},
        {"media token, HEAD", "HEAD", "/api/images/5/file?token=" + media, LAN, "", false, Outcome::Auth401},
        {"media token, image list", "GET", "/api/images?token=" + media, LAN, "", false, Outcome::Auth401},
        {"media token, tags", "GET", "/api/tags?token=" + media, LAN, "", false, Outcome::Auth401},
        {"media token of deactivated user", "GET", "/api/images/5/file?token=" + gone_media, LAN, "", false,
         Outcome::Auth401},
        {"user token in query", "GET", "/api/images/5/file?token=" + rw, LAN, "", false, Outcome::Auth401},
        // The write rule comes first.
        {"read-only delete in host area", "DELETE", "/api/settings/x", LAN, b(ro), true, Outcome::Write403},
        {"read-only post to exempt path", "POST", "/api/settings/svp", LAN, b(ro), false, Outcome::Write403},
        {"row's write flag wins over token", "POST", "/api/images/1/favorite", LAN, b(ro_claiming_write), false,
         Outcome::Write403},
        {"read-only verify is a read", "POST", "/api/users/verify", LAN, b(ro), false, Outcome::Pass},
        // ...except on the token-free steps, whose handlers judge their own proof.
        {"read-only token to grants", "POST", "/api/device-pairing/grants", LAN, b(ro), false, Outcome::Pass},
        {"read-only token to exchange", "POST", "/api/device-pairing/exchange", LAN, b(ro), false, Outcome::Pass},
        {"read-only token to login", "POST", "/api/users/login", LAN, b(ro), false, Outcome::Pass},
        {"read-only token to deliver", "POST", "/api/device-pairing/desktop-sessions/abc/deliver", LAN, b(ro), false,
         Outcome::Pass},
        {"read-only token to session verify", "POST", "/api/device-pairing/desktop-sessions/abc/verify", LAN, b(ro),
         false, Outcome::Pass},
        {"read-only GET", "GET", "/api/images", LAN, b(ro), false, Outcome::Pass},
        {"device installs add-on", "POST", "/api/addons/auto-tagger/install", LAN, b(device), false, Outcome::Write403},
        {"device mounts library", "POST", "/api/libraries/mount", LAN, b(device), false, Outcome::Write403},
        {"device adds directory", "POST", "/api/directories", LAN, b(device), false, Outcome::Write403},
        {"rowless device removes directory", "DELETE", "/api/directories/1", LAN, b(legacy), false, Outcome::Auth401},
        {"device reads directories", "GET", "/api/directories", LAN, b(device), false, Outcome::Pass},
        {"device writes elsewhere", "POST", "/api/images/1/favorite", LAN, b(device), false, Outcome::Pass},
        {"user writes directories", "POST", "/api/directories", LAN, b(rw), false, Outcome::Pass},
        {"raw prefix is not the area", "POST", "/api/directoriesx", LAN, b(device), false, Outcome::Pass},
        // Without a credential from the local network.
        {"login", "POST", "/api/users/login", LAN, "", false, Outcome::Pass},
        {"settings stream file", "GET", "/api/settings/svp/stream/x.m3u8", LAN, "", false, Outcome::Pass},
        {"settings write", "POST", "/api/settings/svp", LAN, "", false, Outcome::Auth401},
        {"settings root", "GET", "/api/settings", LAN, "", true, Outcome::Local403},
        {"unauthenticated write elsewhere", "POST", "/api/images/1/favorite", LAN, "", false, Outcome::Auth401},
        // Host areas with a credential.
        {"settings, lan allowed", "GET", "/api/settings", LAN, b(rw), true, Outcome::Pass},
        {"settings, lan not allowed", "GET", "/api/settings", LAN, b(rw), false, Outcome::Local403},
        {"settings, public zone", "GET", "/api/settings", PUB, b(pub), true, Outcome::Local403},
        {"direct files", "GET", "/api/direct-files/x", LAN, b(rw), true, Outcome::Local403},
        {"paired devices list", "GET", "/api/device-pairing/devices", LAN, b(rw), true, Outcome::Local403},
        {"remote proxy", "GET", "/remote/x", LAN, b(rw), true, Outcome::Local403},
        {"settings raw prefix", "GET", "/api/settingsfoo", LAN, b(rw), false, Outcome::Local403},
        {"users by lan user", "GET", "/api/users", LAN, b(rw), true, Outcome::Pass},
        {"users by paired device", "GET", "/api/users", LAN, b(device), true, Outcome::Local403},
        {"users by legacy device", "DELETE", "/api/users/1", LAN, b(legacy), true, Outcome::Local403},
        // Desktop pairing callbacks.
        {"desktop session deliver", "POST", "/api/device-pairing/desktop-sessions/abc/deliver", PUB, "", false,
         Outcome::Pass},
        {"desktop session verify", "POST", "/api/device-pairing/desktop-sessions/abc/verify", LAN, "", false,
         Outcome::Pass},
        {"desktop session read", "GET", "/api/device-pairing/desktop-sessions/abc", LAN, b(rw), false,
         Outcome::Local403},
        {"desktop session create", "POST", "/api/device-pairing/desktop-sessions", LAN, b(rw), false,
         Outcome::Local403},
    };
    // All rows run against one harness, and a request that passes goes on to the real routes. A
    // new row should therefore not revoke, deactivate or delete something that a later row depends
    // on.
    for (const auto& row : rows) {
        // Written anew for each row so the previous row's setting cannot leak in, which relies on
        // the layer seeing the new file without a restart. The closed case stores the string
        // "true" instead of leaving the key out, so a loose truth test would open the area and
        // fail the rows that expect a refusal.
        api.write_settings(row.lan_settings_allowed ? R"({"network": {"allow_settings_local_network": true}})"
                                                    : R"({"network": {"allow_settings_local_network": "true"}})");
        SentRequest sent{row.method, row.target, row.peer, {}, ""};
        // An empty string means that the header is left out, which is a different request from one
        // with an empty header value.
        if (!row.authorization.empty()) sent.headers.emplace_back("authorization", row.authorization);
        auto res = api.send(sent);
        // The std::string on one side makes this compare text; two const char pointers would be
        // compared by address. The target is cut to 60 characters so that query tokens do not
        // flood the message.
        EXPECT_EQ(outcome_name(classify(res)), std::string(outcome_name(row.expected)))
            << row.name << " (" << row.method << " " << row.target.substr(0, 60) << " from "
            << (*row.peer ? row.peer : "nowhere") << ") answered " << res.status << " "
            << testing::body_text(res);
    }
}

// Complements the table, which looks at the error text alone: here the status, the full body with
// its key order and spacing, and the headers are fixed for one example of each refusal.
TEST_F(AccessControl, RefusalBodiesByteForByte) {
    struct Case {
        SentRequest request;
        unsigned status;
        std::string body;
    };
    // Adjacent raw strings join with nothing between them, so each body is one line of JSON with
    // detail before error. The settings case writes no settings file of its own and relies on LAN
    // access being off in a new harness.
    const std::vector<Case> cases = {
        {{"GET", "/api/images", LAN, {}, ""},
         401,
         R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.",)"
         R"("error":"Authentication required"})"},
        {{"POST", "/api/images/1/favorite", LAN, {{"authorization", "Bearer " + ro}}, ""},
         403,
         R"({"detail":"This credential is read-only.","error":"Write access required"})"},
        {{"GET", "/api/settings", LAN, {{"authorization", "Bearer " + rw}}, ""},
         403,
         R"({"detail":"Settings, network, and user management are restricted to the host machine. Enable )"
         R"('Allow settings changes over local network' on the host to manage them from a LAN device.",)"
         R"("error":"This endpoint is only accessible from localhost"})"},
    };
    for (const auto& c : cases) {
        auto res = api.send(c.request);
        EXPECT_EQ(res.status, c.status) << c.request.target;
        EXPECT_EQ(testing::body_text(res), c.body);
        // A missing content type becomes an empty string, so it fails the comparison instead of
        // reading an empty optional.
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
        EXPECT_FALSE(res.headers.contains("cache-control")) << "refusals sit outside the header rules";
    }
}

// Calls the settings check directly on a directory, without users, tokens or requests. Whatever is
// not exactly the JSON value true at that path must read as closed.
TEST(SettingsLanAccess, OnlyJsonTrueOpensIt) {
    testing::TempDir dir{"mirrowdale-lan-access"};
    // Has to come before the loop, which creates the file.
    EXPECT_FALSE(is_settings_lan_access_allowed(dir.path())) << "no file";
    struct Case {
        const char* text;
        bool allowed;
    };
    // Near misses are covered at each level: a string or the number 1 as the value, a missing key,
    // a network entry that is no object, and an array around the document. Broken JSON must give
    // false too, not an exception.
    for (auto [text, allowed] : std::vector<Case>{
             {R"({"network": {"allow_settings_local_network": true}})", true},
             {R"({"network": {"allow_settings_local_network": "true"}})", false},
             {R"({"network": {"allow_settings_local_network": 1}})", false},
             {R"({"network": {}})", false},
             {R"({"network": true})", false},
             {R"([{"network": {"allow_settings_local_network": true}}])", false},
             {"{ broken", false},
         }) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the check reads it. Truncation stops a longer earlier text from leaving
        // its tail behind a shorter one.
        std::ofstream(dir / "settings.json", std::ios::trunc) << text;
        EXPECT_EQ(is_settings_lan_access_allowed(dir.path()), allowed) << text;
    }
}

// The check sees the path and no method, so it can tell callbacks only by shape: the sessions
// prefix, an id segment, then deliver or verify.
TEST(DesktopSessionCallback, PathShapes) {
    EXPECT_TRUE(is_desktop_session_callback("/api/device-pairing/desktop-sessions/abc/deliver"));
    EXPECT_TRUE(is_desktop_session_callback("/api/device-pairing/desktop-sessions/x/verify"));
    EXPECT_FALSE(is_desktop_session_callback("/api/device-pairing/desktop-sessions/abc"));
    // An empty id still has the callback shape; the check does not judge whether a session exists.
    EXPECT_TRUE(is_desktop_session_callback("/api/device-pairing/desktop-sessions//verify"));
    EXPECT_FALSE(is_desktop_session_callback("/api/device-pairing/desktop-sessions"));
}

}  // namespace
}  // namespace mirrowdale::server
