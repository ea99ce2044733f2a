/*
 * Sends requests through the API harness with a chosen peer address and checks the account routes:
 * creating, changing and deleting users, logging in, and issuing and verifying tokens. Each test
 * has its own harness and so its own database and login limits. Within a test the order of calls
 * matters, because every login that reaches the limiter uses up attempts of its address. Accounts
 * are made through the routes, through add_user(), or by plain SQL where a test needs a row the
 * routes would not write.
 */
#include "routes/users/mod.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <regex>
#include <vector>

#include "server/auth/jwt.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::routes::users {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using testing::SentRequest;
using util::json;

// Requests from this peer pass access control without a token, so a refusal seen here comes from
// the route itself.
constexpr const char* HOST = "127.0.0.1";
// Access control asks this peer for a credential, so it is used where a token has to be shown to
// open or close a route.
constexpr const char* LAN = "192.168.1.5";

class UsersApi : public ::testing::Test {
protected:
    // The peer is a parameter because login attempts are counted by address. A test that needs
    // many logins must spread them or stay below five for each address.
    http::Response login(const std::string& user, const std::string& password, const std::string& peer = HOST,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("content-type", "application/json");
        return api.send({"POST", "/api/users/login", peer, headers, json{{"username", user}, {"password", password}}.dump()});
    }
    // The authorization value is sent exactly as given, scheme included. An empty one sends no
    // header at all, which is not the same as a header with an empty value.
    http::Response get(const std::string& target, const std::string& authorization = "", const std::string& peer = HOST) {
        SentRequest sent{"GET", target, peer, {}, ""};
        if (!authorization.empty()) sent.headers.emplace_back("authorization", authorization);
        return api.send(sent);
    }
    std::string detail(const http::Response& res) { return body_json(res).value("detail", "<none>"); }

    ApiHarness api;
};

TEST_F(UsersApi, CreateLoginLimitMediaTokenVerifyDelete) {
    auto created = api.send_json("POST", "/api/users", {{"username", "Alice"}, {"password", "Wonderland1"}});
    ASSERT_EQ(created.status, 200u) << body_text(created);
    auto user = body_json(created)["user"];
    // The id is copied from the reply because its value is not fixed. The other fields show the
    // defaults of a request with only a name and a password: local_network, active, no right to
    // write.
    EXPECT_EQ(user, (json{{"access_level", "local_network"}, {"can_write", false}, {"id", user["id"]},
                          {"is_active", true}, {"username", "Alice"}}));
    const auto id = user["id"].get<std::int64_t>();

    auto ok = login("Alice", "Wonderland1");
    ASSERT_EQ(ok.status, 200u) << body_text(ok);
    auto answer = body_json(ok);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["user"], (json{{"access_level", "local_network"}, {"can_write", false}, {"id", id},
                                   {"username", "Alice"}}));
    const std::string token = answer["token"];
    auto claims = server::verify_jwt(token, api.state()->signing_secret);
    ASSERT_TRUE(claims);
    // 2,592,000 seconds are 30 days. The margin of 5 seconds covers the time between issuing the
    // token and this check.
    EXPECT_NEAR(double(*claims->exp), double(server::unix_now_seconds() + 2'592'000), 5);

    // With the login above these make five attempts, so the next one meets the limit despite its
    // correct password.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("Alice", "wrong").status, 401u);
    auto sixth = login("Alice", "Wonderland1");
    EXPECT_EQ(sixth.status, 429u);
    EXPECT_TRUE(std::regex_match(detail(sixth), std::regex("Rate limit exceeded\\. Try again in (\\d+) seconds")))
        << detail(sixth);

    auto media = get("/api/users/media-token", "Bearer " + token);
    ASSERT_EQ(media.status, 200u) << body_text(media);
    EXPECT_EQ(body_json(media)["expires_in"], 86400);
    const std::string media_token = body_json(media)["token"];
    auto media_claims = server::verify_jwt(media_token, api.state()->signing_secret);
    ASSERT_TRUE(media_claims);
    // The scope is what sets this token apart from a login token; the extractor refuses it where a
    // full credential is needed.
    EXPECT_EQ(media_claims->scope, "media");
    EXPECT_FALSE(media_claims->can_write);
    EXPECT_NEAR(double(*media_claims->exp), double(server::unix_now_seconds() + 86'400), 5);

    // Verifying accepts a scoped token too, and describes the account it belongs to.
    auto verified = api.send_json("POST", "/api/users/verify", {{"token", media_token}});
    ASSERT_EQ(verified.status, 200u) << body_text(verified);
    EXPECT_EQ(body_json(verified), (json{{"valid", true},
                                         {"user", {{"access_level", "local_network"}, {"can_write", false},
                                                   {"id", id}, {"username", "Alice"}}}}));

    auto deleted = api.send({"DELETE", "/api/users/" + std::to_string(id), HOST, {}, ""});
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(body_text(deleted), fmt::format(R"({{"deleted_user_id":{},"success":true}})", id));
    auto again = api.send({"DELETE", "/api/users/" + std::to_string(id), HOST, {}, ""});
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(body_text(again), R"({"detail":"User not found"})");

    // A token of a deleted account verifies no more, and the extractor refuses it too.
    auto stale = api.send_json("POST", "/api/users/verify", {{"token", token}});
    // The signature is intact and the 30 days have barely begun, so the refusal can only come from
    // looking up the account.
    EXPECT_EQ(stale.status, 401u);
    EXPECT_EQ(body_text(stale), R"({"detail":"Invalid or expired token"})");
    EXPECT_EQ(detail(get("/api/users/media-token", "Bearer " + token)), "Credential identity is disabled or revoked");
}

TEST_F(UsersApi, LoginAnswers) {
    api.add_user("Bob", "Builder99", "public", true);
    // The last argument makes the account inactive.
    auto disabled = api.add_user("carol", "Carol1234", "local_network", false, false);
    (void)disabled;
    // The password is wrong as well, so this answer shows that the account's state is checked
    // before its password.
    EXPECT_EQ(detail(login("carol", "wrong password")), "Account is disabled");
    EXPECT_EQ(detail(login("nobody", "Whatever1")), "Invalid username or password");
    EXPECT_EQ(detail(login("bob", "Builder99")), "Invalid username or password") << "names are case-sensitive";

    // The fourth login from this address, still within the five it is allowed.
    auto ok = login("Bob", "Builder99");
    ASSERT_EQ(ok.status, 200u);
    EXPECT_EQ(body_json(ok)["user"]["access_level"], "public");
    EXPECT_EQ(body_json(ok)["user"]["can_write"], true);
    auto listed = body_json(get("/api/users"))["users"];
    ASSERT_EQ(listed.size(), 2u);
    // The list is sorted by name with capitals first, so Bob is entry 0 and carol entry 1.
    std::string last_login = listed[0]["last_login"];
    // A UTC time with the offset written as +00:00 and not Z. The fraction may be missing or have
    // three to nine digits.
    EXPECT_TRUE(std::regex_match(last_login, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)")))
        << last_login;
    EXPECT_TRUE(listed[1]["last_login"].is_null()) << "a failed login writes nothing";
}

TEST_F(UsersApi, LoginHonoursOtherArgon2HashesAndReportsBrokenOnes) {
    std::string salt = "sixteen byte salt";
    // Sized by the library for exactly these parameters, including the terminating null that the
    // formatting below relies on to find the end of the text.
    std::vector<char> encoded(argon2_encodedlen(3, 4096, 2, salt.size(), 32, Argon2_i));
    // Argon2i with 3 passes, 4096 KiB of memory and 2 lanes; 9 is the length of the password. The
    // encoded text carries the variant and these costs, so a login can check it whatever settings
    // new hashes use.
    ASSERT_EQ(argon2i_hash_encoded(3, 4096, 2, "Legacy123", 9, salt.data(), salt.size(), 32, encoded.data(),
                                   encoded.size()),
              ARGON2_OK);
    // Written by SQL because the create route takes a password and hashes it itself, so it could
    // not store a given hash.
    api.exec(fmt::format("INSERT INTO users (username, password_hash, created_at) VALUES ('old', '{}', 'x')",
                         encoded.data()));
    api.exec("INSERT INTO users (username, password_hash, created_at) VALUES ('broken', 'plaintext', 'x')");
    EXPECT_EQ(login("old", "Legacy123").status, 200u);
    // The password equals the stored text, and it still fails: a value that is not a hash is never
    // compared as plain text. The 500 sets this apart from a wrong password.
    auto broken = login("broken", "plaintext");
    EXPECT_EQ(broken.status, 500u);
    EXPECT_TRUE(detail(broken).starts_with("Invalid stored hash: ")) << detail(broken);
}

TEST_F(UsersApi, LoginRateKeyFollowsForwardedForOnlyFromLoopback) {
    api.add_user("dave", "Password1", "local_network", false);
    // The key is the first address with its surrounding spaces removed, here 10.1.1.1.
    std::vector<std::pair<std::string, std::string>> forwarded = {{"x-forwarded-for", " 10.1.1.1 , 10.2.2.2"}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("dave", "bad", HOST, forwarded).status, 401u);
    // Sent without the header, so the peer's own address is the key. The five failures forwarded
    // by the proxy have already used it up.
    EXPECT_EQ(login("dave", "Password1", "10.1.1.1").status, 429u) << "same key as the first forwarded address";
    EXPECT_EQ(login("dave", "Password1", HOST).status, 200u) << "the proxy's own address is another key";
    // From the local network the header is ignored: the peer's own address counts.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("dave", "bad", LAN, {{"x-forwarded-for", "10.9.9.9"}}).status, 401u);
    EXPECT_EQ(login("dave", "Password1", "10.9.9.9").status, 200u);
    EXPECT_EQ(login("dave", "Password1", LAN).status, 429u);
    // A value that begins with a comma falls back to the peer address.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("dave", "bad", "::1", {{"x-forwarded-for", ",10.7.7.7"}}).status, 401u);
    EXPECT_EQ(login("dave", "Password1", "10.7.7.7").status, 200u);
}

// Guesses spread over many addresses meet the account's own limit; other accounts stay open.
TEST_F(UsersApi, GuessesFromManyAddressesLockTheAccount) {
    api.add_user("frank", "Password1", "local_network", false);
    api.add_user("grace", "Password1", "local_network", false);
    std::size_t refused = 0, wrong = 0;
    // Ten addresses with five guesses each make 50 attempts. No address goes beyond its own five,
    // so each 429 in the loop comes from the account's limit.
    for (int host = 1; host <= 10; ++host)
        for (int i = 0; i < 5; ++i) {
            auto res = login("frank", "guess" + std::to_string(i), fmt::format("192.168.1.{}", 100 + host));
            (res.status == 429u ? refused : wrong) += 1;
            EXPECT_TRUE(res.status == 401u || res.status == 429u) << res.status;
        }
    // Exactly this many guesses reach the password check. The remaining ones are refused without
    // being tested.
    EXPECT_EQ(wrong, kLoginAccountMaxAttempts);
    EXPECT_EQ(refused, 50 - kLoginAccountMaxAttempts);
    // An address that has not been used yet, so only the account's limit can refuse this login.
    auto right = login("frank", "Password1", "192.168.1.200");
    EXPECT_EQ(right.status, 429u) << "the right password waits out the window too";
    EXPECT_TRUE(std::regex_match(detail(right), std::regex("Rate limit exceeded\\. Try again in (\\d+) seconds")));
    // The same address gets in with another account, which shows that the lock belongs to frank
    // and not to the address.
    EXPECT_EQ(login("grace", "Password1", "192.168.1.200").status, 200u);
}

TEST_F(UsersApi, MalformedBodiesAreRefusedBeforeTheLimiter) {
    api.add_user("erin", "Password1", "local_network", false);
    // Six requests, one more than an address is allowed, each without a password. If they counted,
    // the last would answer 429 and not 422.
    for (int i = 0; i < 6; ++i) {
        auto res = api.send({"POST", "/api/users/login", HOST, {{"content-type", "application/json"}}, R"({"username":"erin"})"});
        EXPECT_EQ(res.status, 422u);
    }
    // The body is complete but has no content type, and is refused for that alone.
    EXPECT_EQ(api.send({"POST", "/api/users/login", HOST, {}, R"({"username":"erin","password":"x"})"}).status, 415u);
    EXPECT_EQ(login("erin", "Password1").status, 200u) << "refused bodies did not count";
    // The password alone has 20,000 characters, so the body is over the size limit while its form
    // is correct.
    std::string huge = json{{"username", "erin"}, {"password", std::string(20'000, 'a')}}.dump();
    EXPECT_EQ(api.send({"POST", "/api/users/login", HOST, {{"content-type", "application/json"}}, huge}).status, 413u);
}

TEST_F(UsersApi, AccountManagement) {
    EXPECT_EQ(body_text(get("/api/users")), R"({"users":[]})");
    ASSERT_EQ(api.send_json("POST", "/api/users", {{"username", "zed"}, {"password", "Password1"}, {"can_write", true},
                                                   {"access_level", "public"}}).status, 200u);
    // Names that differ only in letter case are separate accounts, so this does not clash with
    // zed.
    ASSERT_EQ(api.send_json("POST", "/api/users", {{"username", "Zed"}, {"password", "Password1"}}).status, 200u);
    ASSERT_EQ(api.send_json("POST", "/api/users", {{"username", ""}, {"password", "Password1"}}).status, 200u);

    auto taken = api.send_json("POST", "/api/users", {{"username", "zed"}, {"password", "Password1"}});
    EXPECT_EQ(taken.status, 400u);
    EXPECT_EQ(detail(taken), "Username already exists");
    // The name is taken as well, but the answer concerns the password: its rules are checked
    // before the name is looked up.
    EXPECT_EQ(detail(api.send_json("POST", "/api/users", {{"username", "zed"}, {"password", "short"}})),
              "Password must be at least 8 characters");
    auto bad_level = api.send_json("POST", "/api/users", {{"username", "new"}, {"password", "Password1"},
                                                          {"access_level", "admin"}});
    EXPECT_EQ(bad_level.status, 400u);
    EXPECT_EQ(detail(bad_level), "Invalid access_level 'admin'. Must be one of: localhost, local_network, public");

    auto users = body_json(get("/api/users"))["users"];
    ASSERT_EQ(users.size(), 3u);
    // Names are ordered by byte value: the empty one first, then Zed, since Z is 90 and z is 122.
    EXPECT_EQ(users[0]["username"], "");
    EXPECT_EQ(users[1]["username"], "Zed") << "capitals sort first";
    EXPECT_EQ(users[2]["username"], "zed");
    // Holds the account named Zed, with the capital, which was created with the default values.
    // The updates below apply to this one.
    auto zed = users[1];
    EXPECT_EQ(zed["access_level"], "local_network");
    EXPECT_EQ(zed["can_write"], false);
    EXPECT_TRUE(zed["last_login"].is_null());
    EXPECT_TRUE(std::regex_search(zed["created_at"].get<std::string>(), std::regex(R"(T.*\+00:00$)")));
    const std::string zed_path = "/api/users/" + std::to_string(zed["id"].get<std::int64_t>());
    // A single account is described by the same fields as its entry in the list, so the entry can
    // serve as the reference for later comparisons.
    EXPECT_EQ(body_json(get(zed_path)), zed);

    struct Patch {
        json body;
        unsigned status;
        std::string detail;
    };
    // An unknown field is ignored and a null counts as not given, so both leave nothing to update.
    // The last two pair a valid field with an invalid one, to show that a refused request is not
    // applied in part. weakpass has the required 8 characters and fails only for its missing
    // capital.
    const std::vector<Patch> patches = {
        {json::object(), 400, "No fields to update"},
        {{{"username", "renamed"}}, 400, "No fields to update"},
        {{{"password", nullptr}, {"is_active", nullptr}, {"access_level", nullptr}, {"can_write", nullptr}},
         400,
         "No fields to update"},
        {{{"password", "weakpass"}, {"is_active", false}}, 400, "Password must contain at least one uppercase letter"},
        {{{"access_level", "everyone"}, {"can_write", true}},
         400,
         "Invalid access_level 'everyone'. Must be one of: localhost, local_network, public"},
    };
    for (const auto& p : patches) {
        auto res = api.send_json("PATCH", zed_path, p.body);
        EXPECT_EQ(res.status, p.status) << p.body.dump();
        if (!p.detail.empty()) {
            EXPECT_EQ(detail(res), p.detail) << p.body.dump();
        }
    }
    // Compares the whole account, so a field changed by any of the refused updates would show up
    // here.
    EXPECT_EQ(body_json(get(zed_path)), zed) << "failed updates change nothing";

    auto patched = api.send_json("PATCH", zed_path, {{"is_active", false}, {"can_write", true}, {"password", "NewPass12"}});
    EXPECT_EQ(body_text(patched), R"({"success":true})");
    auto after = body_json(get(zed_path));
    EXPECT_EQ(after["is_active"], false);
    EXPECT_EQ(after["can_write"], true);
    EXPECT_EQ(detail(login("Zed", "NewPass12")), "Account is disabled");

    auto missing = api.send_json("PATCH", "/api/users/999", {{"password", "Password1"}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(detail(missing), "User not found");
    // -1 is a valid number that belongs to no account, hence 404, while abc cannot be read as a
    // number and gives 400.
    EXPECT_EQ(get("/api/users/-1").status, 404u);
    EXPECT_EQ(get("/api/users/abc").status, 400u);
    EXPECT_EQ(api.send({"POST", "/api/users", HOST, {}, R"({"username":"a","password":"Password1"})"}).status, 415u);
}

// A password change ends every token issued before it, the media token made from one among them,
// wherever a credential is read; a login after the change opens again, also within the same second.
TEST_F(UsersApi, APasswordChangeEndsTheTokensIssuedBeforeIt) {
    const auto id = api.add_user("gus", "Password1", "local_network", false);
    auto first = login("gus", "Password1", LAN);
    ASSERT_EQ(first.status, 200u) << body_text(first);
    const std::string token = body_json(first)["token"];
    auto media = get("/api/users/media-token", "Bearer " + token, LAN);
    ASSERT_EQ(media.status, 200u) << body_text(media);
    const std::string media_token = body_json(media)["token"];
    // One issued an hour ago, valid for weeks yet.
    const std::string older = api.token_for({id, "gus", "local_network", false,
                                             server::unix_now_seconds() - 3600 + server::kUserTokenLifetimeSeconds,
                                             std::nullopt, std::nullopt});
    // Both tokens must work first, or the refusals further down would prove nothing. The peer is
    // LAN because the host machine would be let in without any token.
    for (const auto& before : {token, older}) ASSERT_EQ(get("/api/images", "Bearer " + before, LAN).status, 200u);

    // An update that leaves the password out, sent to show that changing an account does not by
    // itself end its tokens.
    auto other = api.send_json("PATCH", "/api/users/" + std::to_string(id), {{"is_active", true}});
    ASSERT_EQ(other.status, 200u) << body_text(other);
    EXPECT_EQ(get("/api/images", "Bearer " + token, LAN).status, 200u) << "only a password change ends them";

    auto changed = api.send_json("PATCH", "/api/users/" + std::to_string(id), {{"password", "Password2"}});
    ASSERT_EQ(changed.status, 200u) << body_text(changed);
    // Three separate readers of a token are covered: access control in front of /api/images, the
    // extractor behind media-token, and the verify route.
    for (const auto& before : {token, older}) {
        EXPECT_EQ(get("/api/images", "Bearer " + before, LAN).status, 401u);
        EXPECT_EQ(get("/api/users/media-token", "Bearer " + before, LAN).status, 401u);
        EXPECT_EQ(api.send_json("POST", "/api/users/verify", {{"token", before}}).status, 401u);
    }
    // A media token travels in the query string and not in a header, so this way in is checked
    // separately.
    EXPECT_EQ(get("/api/images/1?token=" + media_token, "", LAN).status, 401u);
    EXPECT_EQ(api.send_json("POST", "/api/users/verify", {{"token", media_token}}).status, 401u);

    EXPECT_EQ(login("gus", "Password1", LAN).status, 401u);
    // The third login from LAN in this test, within the five allowed. It usually falls in the same
    // second as the password change, so a comparison of whole seconds alone could not tell this
    // token from the old ones.
    auto again = login("gus", "Password2", LAN);
    ASSERT_EQ(again.status, 200u) << body_text(again);
    const std::string fresh = body_json(again)["token"];
    EXPECT_EQ(get("/api/images", "Bearer " + fresh, LAN).status, 200u);
    EXPECT_EQ(get("/api/users/media-token", "Bearer " + fresh, LAN).status, 200u);
}

TEST_F(UsersApi, DatabaseErrorsAreReportedNotHidden) {
    // Every later statement on the accounts now fails. The requests come from the host machine, so
    // they reach the routes without a credential.
    api.exec("DROP TABLE users");
    auto list = get("/api/users");
    EXPECT_EQ(list.status, 500u);
    EXPECT_EQ(detail(list), "Database error: no such table: users");
    auto one = get("/api/users/1");
    EXPECT_EQ(one.status, 500u);
    EXPECT_TRUE(detail(one).starts_with("Database error: ")) << detail(one);
    // Login differs from the other two routes: a failed lookup gets the same answer as an unknown
    // name.
    EXPECT_EQ(detail(login("x", "Password1")), "Invalid username or password");
}

TEST_F(UsersApi, ExtractorRefusals) {
    auto id = api.add_user("fay", "Password1", "local_network", true);
    const auto later = server::unix_now_seconds() + 3600;
    // The token states public and no right to write, while the account has local_network and may
    // write. The difference shows which of the two is used for the media token.
    const std::string token = api.token_for({id, "fay", "public", false, later, std::nullopt, std::nullopt});
    const std::string media = api.token_for({id, "fay", "local_network", false, later, "media", std::nullopt});
    struct Case {
        std::string authorization;
        std::string detail;  // empty: accepted
    };
    // Only Bearer and bearer are accepted as the scheme, followed by a space. A byte outside ASCII
    // makes the whole header count as missing. A trailing space is taken as part of the token, so
    // the format passes but the token itself is invalid.
    const std::vector<Case> cases = {
        {"", "Missing Authorization header"},
        {"Bearer \x80" + token, "Missing Authorization header"},
        {"BEARER " + token, "Invalid Authorization header format. Expected: Bearer <token>"},
        {"Bearer" + token, "Invalid Authorization header format. Expected: Bearer <token>"},
        {"Bearer " + token + " ", "Unauthorized: Invalid or expired token"},
        {"Bearer " + media, "Scoped token cannot be used for authenticated requests"},
        {"bearer " + token, ""},
        {"Bearer " + token, ""},
    };
    for (const auto& c : cases) {
        SentRequest sent{"GET", "/api/users/media-token", HOST, {}, ""};
        if (!c.authorization.empty()) sent.headers.emplace_back("authorization", c.authorization);
        auto res = api.send(sent);
        if (c.detail.empty()) {
            // Only the first 12 characters are printed, enough to recognise the case without
            // writing the whole token to the output.
            EXPECT_EQ(res.status, 200u) << c.authorization.substr(0, 12);
            // The row's values, not the token's, go into the media token.
            auto claims = server::verify_jwt(body_json(res)["token"].get<std::string>(), api.state()->signing_secret);
            ASSERT_TRUE(claims);
            EXPECT_EQ(claims->access_level, "local_network");
        } else {
            EXPECT_EQ(res.status, 401u);
            EXPECT_EQ(body_text(res), (json{{"detail", c.detail}}.dump())) << c.authorization.substr(0, 12);
        }
    }
    // The token was accepted a moment ago and has not changed. Making the account inactive is
    // enough to end its use, as the account is read on each request.
    api.set_user_active(id, false);
    EXPECT_EQ(detail(get("/api/users/media-token", "Bearer " + token)), "Credential identity is disabled or revoked");
}

}  // namespace
}  // namespace mirrowdale::routes::users
