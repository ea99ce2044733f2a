/*
 * Pins the token format byte for byte, then checks which tokens verify_jwt accepts, with a fixed
 * secret and a fixed time so that no result depends on when the tests run. Tokens to verify come
 * from two routes. encode_jwt builds them from Claims, while sign_hs256 signs whatever header and
 * payload text it is handed. The second route gives unusual content a correct signature, so a
 * refusal there must come from the header or payload checks.
 */
#include "server/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirrowdale::server {
namespace {

constexpr std::string_view SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Also the expiry that user_claims sets, so those claims are exactly zero seconds past due and
// verify at this time.
constexpr std::int64_t NOW = 1'700'000'000;
constexpr std::string_view HS256_HEADER = R"({"typ":"JWT","alg":"HS256"})";

// The values are positional: user_id, username, access_level, can_write, exp, scope, device_id.
Claims user_claims() {
    return Claims{7, "alice", "local_network", true, 1'700'000'000, std::nullopt, std::nullopt};
}

// Expected tokens computed independently with Python's hmac, hashlib and base64 modules.
TEST(EncodeJwt, MatchesIndependentHmacComputation) {
    struct Case {
        Claims claims;
        std::string_view token;
    };
    const std::vector<Case> cases = {
        {user_claims(),
         "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
         "eyJ1c2VyX2lkIjo3LCJ1c2VybmFtZSI6ImFsaWNlIiwiYWNjZXNzX2xldmVsIjoibG9jYWxfbmV0d29yayIsImNhbl93cml0ZS"
         "I6dHJ1ZSwiZXhwIjoxNzAwMDAwMDAwLCJzY29wZSI6bnVsbCwiZGV2aWNlX2lkIjpudWxsfQ."
         "HylumzkH1V8E4oMcFyWA-uQKxeZklzuk1K6fVcClJGs"},
        // A device token: no `exp` at all, and a name with a quote, a line feed, a solidus,
        // non-ASCII text and a control character.
        {Claims{0, "Pixel \"8\"\n/\xC3\xA9\x01", "local_network", true, std::nullopt, std::nullopt, "dev-1"},
         "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
         "eyJ1c2VyX2lkIjowLCJ1c2VybmFtZSI6IlBpeGVsIFwiOFwiXG4vw6lcdTAwMDEiLCJhY2Nlc3NfbGV2ZWwiOiJsb2NhbF9uZX"
         "R3b3JrIiwiY2FuX3dyaXRlIjp0cnVlLCJzY29wZSI6bnVsbCwiZGV2aWNlX2lkIjoiZGV2LTEifQ."
         "Ww72rdxooTVPSXJBrag0RL9w9ly2W2OfC4SJbvY1EPM"},
    };
    for (const auto& c : cases) {
        auto token = encode_jwt(c.claims, SECRET);
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(*token, c.token);
        EXPECT_EQ(encode_jwt(c.claims, SECRET), token) << "encoding must be deterministic";
        // The round trip must restore every claim, including the absent optional ones.
        EXPECT_EQ(verify_jwt(*token, SECRET, NOW), c.claims);
    }
}

// The signature covers the exact payload bytes, so a changed member order would change each token.
// An empty scope or device_id is written as null, whereas an empty exp is left out altogether.
TEST(EncodeJwt, PayloadKeepsDeclarationOrder) {
    EXPECT_EQ(claims_json(user_claims()).value(),
              R"({"user_id":7,"username":"alice","access_level":"local_network","can_write":true,)"
              R"("exp":1700000000,"scope":null,"device_id":null})");
    Claims media{3, "bob", "public", false, 5, "media", std::nullopt};
    EXPECT_EQ(claims_json(media).value(),
              R"({"user_id":3,"username":"bob","access_level":"public","can_write":false,)"
              R"("exp":5,"scope":"media","device_id":null})");
}

TEST(EncodeJwt, TextThatIsNotUtf8IsAnError) {
    Claims claims = user_claims();
    // The byte 0xFF cannot occur in UTF-8, so no JSON text can be made of this name.
    claims.username = "\xFF";
    EXPECT_FALSE(encode_jwt(claims, SECRET));
}

TEST(VerifyJwt, ExpiryHasSixtySecondsOfLeeway) {
    struct Case {
        std::int64_t exp_offset;
        bool accepted;
    };
    // The limit is inclusive: an expiry of 1699999940 is still accepted at 1700000000, one second
    // earlier is refused.
    for (auto [offset, accepted] : std::vector<Case>{{3600, true}, {-30, true}, {-60, true}, {-61, false}}) {
        Claims claims = user_claims();
        claims.exp = NOW + offset;
        auto token = encode_jwt(claims, SECRET).value();
        EXPECT_EQ(verify_jwt(token, SECRET, NOW).has_value(), accepted) << "exp offset " << offset;
    }
    Claims device{0, "phone", "local_network", true, std::nullopt, std::nullopt, "d"};
    // Without exp a token does not expire, however late the time. Half the maximum leaves room for
    // adding the leeway without overflow.
    EXPECT_TRUE(verify_jwt(encode_jwt(device, SECRET).value(), SECRET, INT64_MAX / 2));
}

TEST(VerifyJwt, RefusesForeignFormsAndKeys) {
    const std::string good = encode_jwt(user_claims(), SECRET).value();
    std::string tampered = good;
    // Five places past the first dot lies a payload character, here 'c', which becomes 'b'. That
    // is still valid base64url, so the signature check has to catch the change.
    tampered[tampered.find('.') + 5] ^= 1;
    const std::string payload = claims_json(user_claims()).value();
    // The tokens with foreign headers carry a correct HMAC-SHA256 signature under the right
    // secret, so only the alg value can get them refused. Cutting at the last dot removes the
    // signature segment, and cutting one past it leaves that segment present but empty.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"two segments", good.substr(0, good.rfind('.'))},
        {"tampered payload", tampered},
        {"other secret", encode_jwt(user_claims(), "another secret").value()},
        {"bearer prefix", "Bearer " + good},
        {"trailing space", good + " "},
        {"HS384 header", sign_hs256(R"({"typ":"JWT","alg":"HS384"})", payload, SECRET)},
        {"HS512 header", sign_hs256(R"({"alg":"HS512"})", payload, SECRET)},
        {"none header", sign_hs256(R"({"alg":"none"})", payload, SECRET)},
        {"empty signature", good.substr(0, good.rfind('.') + 1)},
        {"empty", ""},
    };
    for (const auto& [name, token] : refused) EXPECT_FALSE(verify_jwt(token, SECRET, NOW)) << name;
    // The secret is used as text bytes: the 32 bytes its hexadecimal digits denote are another key.
    std::string decoded_hex;
    // Each pair of digits becomes one byte, for example "ab" becomes 171.
    for (std::size_t i = 0; i < SECRET.size(); i += 2) {
        decoded_hex += char(std::stoi(std::string(SECRET.substr(i, 2)), nullptr, 16));
    }
    EXPECT_FALSE(verify_jwt(good, decoded_hex, NOW));
}

TEST(VerifyJwt, PayloadShapes) {
    struct Case {
        std::string name;
        std::string header;
        std::string payload;
        bool accepted;
    };
    // Has no braces, so that each case can append members before closing the object.
    const std::string base = R"("user_id":1,"username":"u","access_level":"public","can_write":false)";
    // Unknown members, nbf and kid do not affect acceptance. An exp of -5 passes although it lies
    // long before NOW, while an exp of the wrong type is refused. An aud that is text or a list is
    // refused, but a number is ignored. user_id must be written as an integer, so 1.0 fails, and a
    // repeated member fails even though both values are well formed.
    const std::vector<Case> cases = {
        {"extra member", std::string(HS256_HEADER), "{" + base + R"(,"extra":[1,2]})", true},
        {"scope null", std::string(HS256_HEADER), "{" + base + R"(,"scope":null})", true},
        {"nbf in future", std::string(HS256_HEADER), "{" + base + R"(,"nbf":99999999999})", true},
        {"kid in header", R"({"typ":"JWT","alg":"HS256","kid":"k1"})", "{" + base + "}", true},
        {"negative exp is not compared", std::string(HS256_HEADER), "{" + base + R"(,"exp":-5})", true},
        {"aud number is not an audience", std::string(HS256_HEADER), "{" + base + R"(,"aud":5})", true},
        {"no can_write", std::string(HS256_HEADER),
         R"({"user_id":1,"username":"u","access_level":"public"})", false},
        {"can_write as text", std::string(HS256_HEADER),
         R"({"user_id":1,"username":"u","access_level":"public","can_write":"true"})", false},
        {"user_id as float", std::string(HS256_HEADER),
         R"({"user_id":1.0,"username":"u","access_level":"public","can_write":true})", false},
        {"duplicate member", std::string(HS256_HEADER), "{" + base + R"(,"username":"v"})", false},
        {"aud text", std::string(HS256_HEADER), "{" + base + R"(,"aud":"x"})", false},
        {"aud list", std::string(HS256_HEADER), "{" + base + R"(,"aud":["x","y"]})", false},
        {"exp as text", std::string(HS256_HEADER), "{" + base + R"(,"exp":"later"})", false},
        {"not an object", std::string(HS256_HEADER), "[1]", false},
        {"not json", std::string(HS256_HEADER), "{", false},
    };
    for (const auto& c : cases) {
        // Even "[1]" and "{" are signed correctly here, so their refusal comes from reading the
        // payload.
        auto claims = verify_jwt(sign_hs256(c.header, c.payload, SECRET), SECRET, NOW);
        EXPECT_EQ(claims.has_value(), c.accepted) << c.name;
        // A null scope must arrive as an empty optional; testing claims first avoids reading a
        // refused result.
        if (claims && c.name == "scope null") {
            EXPECT_FALSE(claims->scope);
        }
    }
}

}  // namespace
}  // namespace mirrowdale::server
