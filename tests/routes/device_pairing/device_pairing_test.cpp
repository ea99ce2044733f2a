// The device-pairing routes through the real router, with the peer address injected where a zone
// other than the host machine matters: grants and their exchange for a device token, revocation,
// and desktop pairing sessions with their deliveries and callback proofs.

#include <gtest/gtest.h>

#include <regex>

#include "services/pairing/desktop_keys.hpp"
#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"
#include "services/pairing/session_store.hpp"
#include "support/api_harness.hpp"
#include "support/manual_clock.hpp"
#include "support/pairing_keys.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::routes::device_pairing {
namespace {

// One request through the router; the peer defaults to the host machine.
http::Response send(testing::ApiHarness& api, std::string method, std::string target, std::string peer = "127.0.0.1",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The last field is the body and stays empty, so this helper suits the GET and DELETE calls;
    // requests with a JSON body go through send_json instead.
    return api.send({std::move(method), std::move(target), std::move(peer), std::move(headers), ""});
}

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using testing::DesktopIdentity;
using util::json;
namespace pairing = services::pairing;

// A peer in the local network zone. Grant exchanges, deliveries and callback proofs are sent from
// here, because those calls come from another machine, while issuing grants and polling sessions
// use the host's own address.
constexpr const char* LAN = "192.168.1.20";

// A body the grants route accepts as it stands, so a refusal test can change one field and know
// what caused the answer. The fingerprint has to belong to the two keys of the same identity;
// mixing identities gets the mismatch refusal.
json grant_request(const DesktopIdentity& id, std::string name = "Office PC", std::string session = "session-1") {
    return json{{"desktopSessionId", session},
                {"displayName", name},
                {"signingPublicKeySpki", id.signing_spki},
                {"encryptionPublicKeySpki", id.encryption_spki},
                {"publicKeyFingerprint", id.fingerprint},
                {"requestedScope", "local_network_write"}};
}

// Signs the challenge as the text the server sent, without decoding it from base64url first.
// ExchangeRefusals pins this down: a signature over the decoded bytes is answered with 401.
std::string sign_challenge(const DesktopIdentity& id, std::string_view challenge) {
    return pairing::encode_base64url(testing::openssl_sign_p256(id.signing_scalar, challenge));
}

struct PairingFixture : ::testing::Test {
    ApiHarness api;
    // The initialisers run in declaration order: the harness must exist before the user is added,
    // and the user's id must be known before the token is made. Moving these members apart or
    // around breaks that chain.
    std::int64_t writer_id = api.add_user("maria", "Sunflower7", "local_network", true);
    std::string writer =
        api.token_for({writer_id, "maria", "local_network", true, std::nullopt, std::nullopt, std::nullopt});

    // Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
    // After a failed issue the helper therefore carries on and returns whatever the body parsed
    // to.
    json issue(const DesktopIdentity& id, const std::string& bearer) {
        auto r = api.send_json("POST", "/api/device-pairing/grants", grant_request(id), "127.0.0.1", bearer);
        EXPECT_EQ(r.status, 200u) << body_text(r);
        return body_json(r);
    }
    // An empty secret means "use the grant's own", so this helper cannot send an empty one. The
    // grant is a const json, where reading a missing key does not create it; a made-up grant must
    // therefore carry both grantId and grantSecret. No bearer token is sent: the secret and the
    // signature are the whole credential.
    http::Response exchange(const json& grant, std::string signature, std::string secret = {}) {
        return api.send_json("POST", "/api/device-pairing/exchange",
                             {{"grantId", grant["grantId"]},
                              {"grantSecret", secret.empty() ? grant["grantSecret"].get<std::string>() : secret},
                              {"signature", signature}},
                             LAN);
    }
    // Whether a token opens a route that needs a credential from the local network.
    unsigned lan_status(const std::string& token) {
        return send(api, "GET", "/api/directories", LAN, {{"authorization", "Bearer " + token}}).status;
    }
};

TEST_F(PairingFixture, GrantExchangeGivesAWorkingDeviceTokenUntilRevoked) {
    auto id = testing::make_desktop_identity();
    // The padded name checks trimming: the token payload and the device list below must both hold
    // "Office PC" without the spaces.
    auto r =
        api.send_json("POST", "/api/device-pairing/grants", grant_request(id, "  Office PC  "), "127.0.0.1", writer);
    ASSERT_EQ(r.status, 200u) << body_text(r);
    // regex_match has to cover the whole body, so this also fixes the order of the fields and
    // refuses extra ones. The 43 characters are 32 bytes in unpadded base64url: 256 bits at 6 bits
    // a character make 42.67, rounded up to 43.
    EXPECT_TRUE(std::regex_match(
        body_text(r),
        std::regex(
            R"(\{"serverId":"[^"]+","serverName":"[^"]+","grantId":"[0-9a-f-]{36}","grantSecret":"[A-Za-z0-9_-]{43}","challenge":"[A-Za-z0-9_-]{43}","expiresAt":\d+\})")))
        << body_text(r);
    json grant = body_json(r);

    // A wrong secret is answered like a missing grant and leaves the grant open.
    auto wrong = exchange(grant, sign_challenge(id, grant["challenge"].get<std::string>()), std::string(43, 'A'));
    EXPECT_EQ(wrong.status, 404u);
    EXPECT_EQ(body_text(wrong), R"({"detail":"Pairing grant does not exist"})");

    auto done = exchange(grant, sign_challenge(id, grant["challenge"].get<std::string>()));
    ASSERT_EQ(done.status, 200u) << body_text(done);
    json answer = body_json(done);
    const std::string token = answer["token"];
    EXPECT_EQ(lan_status(token), 200u);
    // The payload lies between the first and the last dot. For "aa.bbbb.cc" the dots are at 2 and
    // 7, so the substring starts at 3 and is 7 - 2 - 1 = 4 characters long.
    auto payload = json::parse(
        *pairing::decode_base64url(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1)));
    // A device token belongs to no user: its user_id is 0, the username is the device's display
    // name, and device_id is what ties it to the row that revocation acts on. The requested scope
    // shows up as the access level and the write flag, while "scope" itself stays null.
    EXPECT_EQ(
        payload,
        json::parse(
            R"({"user_id":0,"username":"Office PC","access_level":"local_network","can_write":true,"scope":null,"device_id":")" +
            answer["deviceId"].get<std::string>() + "\"}"));

    // The secret and the signature are both right here, so the refusal can only come from the
    // grant having been spent by the exchange above.
    auto again = exchange(grant, sign_challenge(id, grant["challenge"].get<std::string>()));
    EXPECT_EQ(body_text(again), R"({"detail":"Pairing grant has already been used"})");

    auto listed = body_json(send(api, "GET", "/api/device-pairing/devices"));
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["devices"][0]["displayName"], "Office PC");
    EXPECT_FALSE(listed["devices"][0].contains("publicKeySpki"));
    // The same token was accepted for the directories from this address, so 403 rather than 401
    // shows that the credential is known but does not reach the device list.
    EXPECT_EQ(send(api, "GET", "/api/device-pairing/devices", LAN, {{"authorization", "Bearer " + token}}).status,
              403u);

    const std::string revoke = "/api/device-pairing/devices/" + answer["deviceId"].get<std::string>();
    EXPECT_EQ(body_text(send(api, "DELETE", revoke)), R"({"success":true})");
    EXPECT_EQ(lan_status(token), 401u) << "revocation stops the token at once";
    auto twice = send(api, "DELETE", revoke);
    EXPECT_EQ(twice.status, 404u);
    EXPECT_EQ(body_text(twice), R"({"detail":"Paired device does not exist or is already revoked"})");

    // Pairing the same keys again revives the row under a new id.
    json second = issue(id, writer);
    auto repaired = exchange(second, sign_challenge(id, second["challenge"].get<std::string>()));
    ASSERT_EQ(repaired.status, 200u) << body_text(repaired);
    EXPECT_NE(body_json(repaired)["deviceId"], answer["deviceId"]);
    listed = body_json(send(api, "GET", "/api/device-pairing/devices"));
    // Still one entry after two pairings. A second row for the same keys would make this 2, and a
    // row left revoked would fail the revokedAt check that follows.
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_TRUE(listed["devices"][0]["revokedAt"].is_null());
    EXPECT_EQ(lan_status(body_json(repaired)["token"]), 200u);
}

TEST_F(PairingFixture, ExchangeRefusals) {
    auto id = testing::make_desktop_identity();
    json grant = issue(id, writer);
    const std::string challenge = grant["challenge"];
    // Made with the right key over the right challenge, so only the DER form of the signature can
    // be the reason for its refusal.
    std::string der = pairing::encode_base64url(testing::openssl_sign_p256_der(id.signing_scalar, challenge));
    // Padded base64 has a length that is a multiple of four, so the extra "=" added in the table
    // below makes the text malformed whatever the signature's bytes are.
    std::string standard = pairing::encode_base64(testing::openssl_sign_p256(id.signing_scalar, challenge));
    struct Case {
        std::string signature;
        unsigned status;
        std::string_view detail;
    };
    // The first two proofs have the wrong form and get 400. The other three are well formed but do
    // not prove possession, and get 401: a newline added to the challenge, the challenge's decoded
    // bytes, and another identity's key.
    const Case cases[] = {
        {der, 400, "Invalid pairing proof"},
        {standard + "=", 400, "Invalid pairing proof encoding"},
        {sign_challenge(id, challenge + "\n"), 401, "Desktop proof-of-possession failed"},
        {sign_challenge(id, *pairing::decode_base64url(challenge)), 401, "Desktop proof-of-possession failed"},
        {sign_challenge(testing::make_desktop_identity(), challenge), 401, "Desktop proof-of-possession failed"},
    };
    for (const auto& c : cases) {
        auto r = exchange(grant, c.signature);
        EXPECT_EQ(r.status, c.status) << c.detail;
        EXPECT_EQ(body_json(r)["detail"], c.detail);
    }
    // Nothing was spent: the right signature still succeeds.
    EXPECT_EQ(exchange(grant, sign_challenge(id, challenge)).status, 200u);

    json expiring = issue(id, writer);
    // Sets the expiry to the current second. If the exchange runs within that same second it must
    // already be refused, so a grant counts as expired at its expiry time and not only after it.
    api.exec(fmt::format("UPDATE device_pairing_grants SET expires_at = {} WHERE grant_id = '{}'", std::time(nullptr),
                         expiring["grantId"].get<std::string>()));
    EXPECT_EQ(body_json(exchange(expiring, sign_challenge(id, expiring["challenge"].get<std::string>())))["detail"],
              "Pairing grant has expired");

    // No grant has this id, yet the answer is about size and not about a missing grant, so the
    // length check takes precedence over the lookup.
    auto large = api.send_json("POST", "/api/device-pairing/exchange",
                               {{"grantId", std::string(65, 'a')}, {"grantSecret", "x"}, {"signature", "y"}}, LAN);
    EXPECT_EQ(body_text(large), R"({"detail":"Pairing exchange field is too large"})");
}

TEST_F(PairingFixture, IssueNeedsAWritingCredentialAndValidIdentity) {
    auto id = testing::make_desktop_identity();
    // Sent from the host machine without a token. Unlike the device list, which the host may read
    // with no credential, issuing a grant always needs one.
    auto none = api.send_json("POST", "/api/device-pairing/grants", grant_request(id));
    EXPECT_EQ(none.status, 401u);
    auto reader_id = api.add_user("guest", "Sunflower7", "local_network", false);
    auto reader = api.token_for({reader_id, "guest", "local_network", false, std::nullopt, std::nullopt, std::nullopt});
    auto ro = api.send_json("POST", "/api/device-pairing/grants", grant_request(id), "127.0.0.1", reader);
    EXPECT_EQ(ro.status, 403u);
    EXPECT_EQ(body_text(ro), R"({"detail":"Pairing another device requires write access"})");

    struct Case {
        json change;
        std::string_view detail;
    };
    // Each row spoils one field of an otherwise valid request. The scope differs only in the case
    // of its first letter, the name is empty once trimmed, and the added "=" shows that the
    // fingerprint is not accepted with padding.
    const Case cases[] = {
        {{{"requestedScope", "Local_network_write"}}, "Unsupported desktop pairing scope"},
        {{{"displayName", " \t "}}, "Device name must be between 1 and 80 characters"},
        {{{"desktopSessionId", std::string(129, 's')}}, "Desktop pairing session ID is too large"},
        {{{"publicKeyFingerprint", id.fingerprint + "="}}, "Desktop key fingerprint does not match its public keys"},
    };
    for (const auto& c : cases) {
        // Built afresh for each case; update() overwrites keys in place, so a shared body would
        // carry one case's bad field into the next.
        json body = grant_request(id);
        body.update(c.change);
        auto r = api.send_json("POST", "/api/device-pairing/grants", body, "127.0.0.1", writer);
        EXPECT_EQ(r.status, 400u) << c.detail;
        EXPECT_EQ(body_json(r)["detail"], c.detail);
    }
    json body = grant_request(id);
    // The longest session id that is accepted: 128 characters pass here, while 129 are refused in
    // the table above.
    body["desktopSessionId"] = std::string(128, 's');
    EXPECT_EQ(api.send_json("POST", "/api/device-pairing/grants", body, "127.0.0.1", writer).status, 200u);
}

TEST_F(PairingFixture, AuthorizersLosingTheirRightVoidTheirGrants) {
    // A grant issued by a device is deleted when that device is revoked.
    api.add_device("11111111-1111-4111-8111-111111111111", false);
    // Built by hand in the shape an exchange gives: user id 0 and the device's id. The device row
    // has to be added first, under the same id, for the token to stand for a paired device.
    auto device = api.token_for(
        {0, "Phone", "local_network", true, std::nullopt, std::nullopt, "11111111-1111-4111-8111-111111111111"});
    auto id = testing::make_desktop_identity();
    json by_device = issue(id, device);
    EXPECT_EQ(send(api, "DELETE", "/api/device-pairing/devices/11111111-1111-4111-8111-111111111111").status, 200u);
    EXPECT_EQ(body_json(exchange(by_device, sign_challenge(id, by_device["challenge"].get<std::string>())))["detail"],
              "Pairing grant does not exist");

    // A user's grant dies with the user's write right.
    json by_user = issue(id, writer);
    // Changes the row directly after the grant was issued. The exchange has to look at the user's
    // present right, not at the one held at issue time, and it answers 401 where the revoked
    // device's grant above is simply gone.
    api.exec(fmt::format("UPDATE users SET can_write = 0 WHERE id = {}", writer_id));
    auto r = exchange(by_user, sign_challenge(id, by_user["challenge"].get<std::string>()));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(body_json(r)["detail"], "Pairing authorization was revoked");
}

TEST_F(PairingFixture, ExchangeAttemptsAreLimitedPerGrantAndPerAddress) {
    json fake{{"grantId", "no-such-grant"}, {"grantSecret", "x"}};
    // Attempts count even though the grant does not exist: twelve are answered with 404 and the
    // thirteenth with 429.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(exchange(fake, "AAAA").status, 404u);
    EXPECT_EQ(exchange(fake, "AAAA").status, 429u);
    // One address exhausting the shared budget does not lock out another.
    for (int i = 0; i < 1000; ++i) {
        // Spreads 1000 attempts over 80 grant ids to stay close to the limit of twelve for one
        // grant: 12 x 80 = 960, and the remaining 40 are a thirteenth attempt on g0 to g39.
        api.send_json("POST", "/api/device-pairing/exchange",
                      {{"grantId", fmt::format("g{}", i % 80)}, {"grantSecret", "x"}, {"signature", "y"}}, "10.0.0.9");
    }
    // "other" is an id this address has not tried before, so the 429 must come from the address's
    // budget and not from the grant's. The next request sends the same id from a neighbouring
    // address and gets the ordinary 404.
    auto blocked = api.send_json("POST", "/api/device-pairing/exchange",
                                 {{"grantId", "other"}, {"grantSecret", "x"}, {"signature", "y"}}, "10.0.0.9");
    EXPECT_EQ(blocked.status, 429u);
    auto other = api.send_json("POST", "/api/device-pairing/exchange",
                               {{"grantId", "other"}, {"grantSecret", "x"}, {"signature", "y"}}, "10.0.0.10");
    EXPECT_EQ(other.status, 404u);
}

// ---- desktop sessions -----------------------------------------------------------------------

struct SessionFixture : ::testing::Test {
    ApiHarness api;
    testing::ManualClock clock;
    DesktopIdentity id = testing::make_desktop_identity();

    // Swaps in a session store that reads the fixture's clock, so sessions age only when a test
    // advances it. This has to happen before a session is created, since the store that was there
    // is replaced along with its contents.
    SessionFixture() {
        api.state()->pairing_sessions =
            std::make_shared<pairing::DesktopPairingSessions>([this] { return clock.steady_now(); });
    }
    // Every call pairs with the same keys, yet opens a session of its own with its own secret. The
    // name is padded so that the caller can check it comes back trimmed.
    json create() {
        auto r = api.send_json("POST", "/api/device-pairing/desktop-sessions",
                               {{"displayName", " Laptop "},
                                {"signingPublicKeySpki", id.signing_spki},
                                {"encryptionPublicKeySpki", id.encryption_spki},
                                {"publicKeyFingerprint", id.fingerprint}});
        EXPECT_EQ(r.status, 200u) << body_text(r);
        return body_json(r);
    }
    std::string path(const json& s, std::string_view tail = "") {
        return "/api/device-pairing/desktop-sessions/" + s["sessionId"].get<std::string>() + std::string(tail);
    }
    // The owner's secret travels in a header, here and when deleting. Its name is spelled in mixed
    // case here and in lower case in the delete calls, so both spellings must be recognised.
    http::Response poll(const json& s, std::string secret) {
        return send(api, "GET", path(s), "127.0.0.1", {{"X-Mirrowdale-Pairing-Secret", secret}});
    }
    // The sending server puts the session secret in the body instead of a header. As in the
    // exchange helper, an empty argument stands for the session's own secret.
    http::Response deliver(const json& s, std::string server_id, std::string payload, std::string secret = {}) {
        return api.send_json("POST", path(s, "/deliver"),
                             {{"sessionSecret", secret.empty() ? s["sessionSecret"].get<std::string>() : secret},
                              {"serverId", server_id},
                              {"encryptedPayload", payload}},
                             LAN);
    }
};

TEST_F(SessionFixture, CreatePollDeliverDelete) {
    json s = create();
    EXPECT_EQ(s["type"], "mirrowdale-desktop-pairing");
    EXPECT_EQ(s["displayName"], "Laptop");
    EXPECT_EQ(s["callbackUrls"].size(), 1u);
    // A P-256 public key in SPKI form with an uncompressed point is 91 bytes; padded base64 turns
    // 91 bytes into 31 groups of four characters, which is 124.
    EXPECT_EQ(s["callbackPublicKeySpki"].get<std::string>().size(), 124u);
    const std::string secret = s["sessionSecret"];
    json other = create();
    EXPECT_NE(other["sessionSecret"], s["sessionSecret"]);

    EXPECT_EQ(body_json(poll(s, secret))["status"], "waiting");
    // A secret that is valid for another session is answered like a missing session, just as
    // sending no secret is.
    EXPECT_EQ(poll(s, other["sessionSecret"]).status, 404u);
    EXPECT_EQ(send(api, "GET", path(s)).status, 404u) << "no secret header";

    // 16384 characters is the largest payload accepted; one more is refused two lines below.
    EXPECT_EQ(deliver(s, "host-a", std::string(16384, 'p')).status, 200u);
    EXPECT_EQ(deliver(s, "host-a", "second").status, 200u);
    EXPECT_EQ(deliver(s, "host-b", std::string(16385, 'p')).status, 400u);
    EXPECT_EQ(deliver(s, "host-b", "x", std::string(43, 'A')).status, 404u);
    json polled = body_json(poll(s, secret));
    EXPECT_EQ(polled["status"], "authorized");
    // The first delivery of a server wins. The second one from host-a was answered with 200, but
    // there is still one entry and it holds the 16384-character payload, not "second".
    ASSERT_EQ(polled["deliveries"].size(), 1u);
    EXPECT_EQ(polled["deliveries"][0]["encryptedPayload"].get<std::string>().size(), 16384u);
    // Polling does not use up the deliveries, so a client may ask again and get the same answer.
    EXPECT_EQ(body_json(poll(s, secret)), polled);

    // host-a already holds one place and this adds host-1 to host-31, which makes 32. The session
    // is then full even for host-a, whose repeat was accepted while there was room.
    for (int i = 1; i < 32; ++i) EXPECT_EQ(deliver(s, fmt::format("host-{}", i), "x").status, 200u);
    auto full = deliver(s, "host-a", "x");
    EXPECT_EQ(body_text(full), R"({"detail":"Pairing session has reached its server limit"})");

    // The wrong secret comes first so that the next call also shows it left the session in place.
    EXPECT_EQ(send(api, "DELETE", path(s), "127.0.0.1", {{"x-mirrowdale-pairing-secret", "wrong"}}).status, 404u);
    EXPECT_EQ(send(api, "DELETE", path(s), "127.0.0.1", {{"x-mirrowdale-pairing-secret", secret}}).status, 200u);
    EXPECT_EQ(poll(s, secret).status, 404u);
    // Off the host, the owner's routes are refused whatever is sent.
    EXPECT_EQ(send(api, "GET", path(other), LAN, {{"x-mirrowdale-pairing-secret", other["sessionSecret"]}}).status,
              403u);
}

TEST_F(SessionFixture, OversizedDeliveriesAreRefusedBeforeCounting) {
    json s = create();
    const std::string long_id(129, 'x');
    auto r = api.send_json("POST", "/api/device-pairing/desktop-sessions/" + long_id + "/deliver",
                           {{"sessionSecret", "s"}, {"serverId", "a"}, {"encryptedPayload", "p"}}, LAN);
    EXPECT_EQ(body_text(r), R"({"detail":"Pairing delivery is too large"})");
    // Deliveries with a wrong secret use up the session's attempts too: after 64 of them even the
    // right secret gets 429.
    for (int i = 0; i < 64; ++i) deliver(s, "host", "x", "wrong");
    EXPECT_EQ(deliver(s, "host", "x").status, 429u);
    // The attempts are already spent here, so getting 400 instead of 429 shows that the size is
    // checked before the limit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(deliver(s, "host", std::string(16385, 'p')).status, 400u);
}

TEST_F(SessionFixture, CallbackProofVerifiesWithTheSessionKey) {
    json s = create();
    auto verify = [&](std::string challenge, std::string fingerprint) {
        return api.send_json("POST", path(s, "/verify"),
                             {{"sessionSecret", s["sessionSecret"]},
                              {"publicKeyFingerprint", fingerprint},
                              {"callbackChallenge", challenge}},
                             LAN);
    };
    // Sixteen characters is the shortest challenge accepted; fifteen are refused further down.
    const std::string challenge = "0123456789abcdef";
    auto r = verify(challenge, id.fingerprint);
    ASSERT_EQ(r.status, 200u) << body_text(r);
    json proof = body_json(r);
    EXPECT_EQ(proof["expiresAt"], s["expiresAt"]);
    // The same input must give the same signature, so the signing is deterministic, while one more
    // character in the challenge changes it.
    EXPECT_EQ(body_json(verify(challenge, id.fingerprint))["callbackSignature"], proof["callbackSignature"]);
    EXPECT_NE(body_json(verify(challenge + "x", id.fingerprint))["callbackSignature"], proof["callbackSignature"]);

    // Rebuilds the signed message byte for byte: the label, then session id, fingerprint,
    // challenge and expiry in decimal, each preceded by a zero byte and with none at the end. The
    // order and the separators are part of the protocol, and a change to either makes the check
    // below fail.
    std::string message = "mirrowdale-callback-v1";
    for (std::string part : {s["sessionId"].get<std::string>(), id.fingerprint, challenge,
                             std::to_string(s["expiresAt"].get<std::int64_t>())}) {
        // This must be a character and not the string "\0", which would append nothing because it
        // ends at its first byte.
        message += '\0';
        message += part;
    }
    // The key comes in standard base64 and the signature in base64url, so each needs its own
    // decoder.
    auto point = pairing::parse_p256_spki(*pairing::decode_base64(s["callbackPublicKeySpki"].get<std::string>()));
    ASSERT_TRUE(point);
    EXPECT_EQ(pairing::verify_p256(*point, message,
                                   *pairing::decode_base64url(proof["callbackSignature"].get<std::string>())),
              pairing::SignatureCheck::Valid);

    EXPECT_EQ(verify("0123456789abcde", id.fingerprint).status, 404u) << "15-byte challenge";
    std::string off_by_one = id.fingerprint;
    // Picks a letter sure to differ from the one there, keeping the length and the alphabet valid,
    // so that only the value of the fingerprint is wrong.
    off_by_one[0] = off_by_one[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify(challenge, off_by_one).status, 404u);
    // Proving the callback key does not authorise anything: the session keeps waiting until a
    // delivery arrives.
    EXPECT_EQ(body_json(poll(s, s["sessionSecret"]))["status"], "waiting");

    clock.advance(std::chrono::seconds(120));
    EXPECT_EQ(poll(s, s["sessionSecret"]).status, 200u) << "120 s old is still alive";
    // One millisecond past the 120 seconds ends the session, although it was polled just before;
    // polling does not prolong it.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(verify(challenge, id.fingerprint).status, 404u);
    EXPECT_EQ(poll(s, s["sessionSecret"]).status, 404u);
}

}  // namespace
}  // namespace mirrowdale::routes::device_pairing

namespace mirrowdale::routes::device_pairing {
namespace {

// Two real servers on two loopback ports, paired by a client that does what the web interfaces
// do (keys, callback proof, envelope encryption, signing) with Python's cryptography package.
TEST(PairingBetweenServers, DesktopPairsWithHostAndTheTokenEndsAtRevocation) {
    // Declared before the servers so that they are destroyed after them; the servers keep their
    // data inside these directories.
    testing::TempDir host_dir{"mirrowdale-host"}, desktop_dir{"mirrowdale-desktop"};
    testing::ServerProcess host(host_dir.path() / "data"), desktop(desktop_dir.path() / "data");
    // The script takes the host's port first and the desktop's second. Its error output is joined
    // to the normal output so that a failure message shows the Python traceback.
    const std::string command = fmt::format("/usr/bin/python3 {}/pairing/two_server_pairing.py {} {} 2>&1",
                                            MIRROWDALE_TEST_DATA_DIR, host.port(), desktop.port());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // Called after the output has been read to its end; closing the pipe earlier could cut the
    // script off while it still writes. Zero means it exited normally with code 0.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // A second condition beside the exit status, so that a script that ends early without an error
    // does not pass for a completed pairing.
    EXPECT_NE(output.find("PAIRED"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirrowdale::routes::device_pairing
