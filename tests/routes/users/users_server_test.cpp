// The user routes over real sockets: the real listener, router and layers on a loopback port.
// A loopback client is always the host machine, so the access-control layer lets it through
// without a token, while the routes themselves still demand what they demand.

#include <gtest/gtest.h>

#include <regex>

#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::users {
namespace {

using testing::http_call;
using testing::make_call;
using util::json;

// Takes the headers by value, so the content type can be added without changing the caller's list.
// The login route refuses a body sent without that type.
testing::HttpReply post_json(std::uint16_t port, const std::string& target, const json& body,
                             testing::HeaderList headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return http_call(port, make_call("POST", target, headers, body.dump()));
}

TEST(UsersOverSockets, AccountFlowWithLimitAndMediaToken) {
    testing::RunningServer server;
    const auto port = server.port();

    // The account may write, which matters further down: the media token made for it must not
    // carry that right over.
    auto created = post_json(port, "/api/users", {{"username", "maria"}, {"password", "Sunflower7"}, {"can_write", true}});
    ASSERT_EQ(created.status, 200u) << created.body;
    EXPECT_EQ(created.header("cache-control"), "no-store");
    EXPECT_EQ(created.header("referrer-policy"), "no-referrer");
    const auto id = json::parse(created.body)["user"]["id"].get<std::int64_t>();

    auto login = post_json(port, "/api/users/login", {{"username", "maria"}, {"password", "Sunflower7"}});
    ASSERT_EQ(login.status, 200u) << login.body;
    // Taken before the limit is reached, because no further login from this address succeeds in
    // this test. Everything below relies on this token.
    const std::string token = json::parse(login.body)["token"];
    // The successful login counts as well: one right and four wrong make five attempts, so the
    // sixth is refused even though its password is correct.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(post_json(port, "/api/users/login", {{"username", "maria"}, {"password", "nope"}}).status, 401u);
    }
    auto sixth = post_json(port, "/api/users/login", {{"username", "maria"}, {"password", "Sunflower7"}});
    EXPECT_EQ(sixth.status, 429u);
    // The number of seconds depends on how long the test has run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(sixth.body, std::regex(R"(\{"detail":"Rate limit exceeded\. Try again in \d+ seconds"\})")))
        << sixth.body;

    auto no_token = testing::http_get(port, "/api/users/media-token");
    EXPECT_EQ(no_token.status, 401u);
    EXPECT_EQ(no_token.body, R"({"detail":"Missing Authorization header"})");
    auto media = testing::http_get(port, "/api/users/media-token", {{"authorization", "Bearer " + token}});
    ASSERT_EQ(media.status, 200u) << media.body;
    const std::string media_token = json::parse(media.body)["token"];
    // One day in seconds, 24 * 3600.
    EXPECT_EQ(json::parse(media.body)["expires_in"], 86400);

    auto verified = post_json(port, "/api/users/verify", {{"token", media_token}});
    ASSERT_EQ(verified.status, 200u) << verified.body;
    // The account was created with can_write true, but verifying its media token reports false.
    EXPECT_EQ(json::parse(verified.body)["user"]["can_write"], false);

    const std::string path = "/api/users/" + std::to_string(id);
    // The first call removes the account and the second finds nothing, so repeating a delete
    // answers 404 and not success.
    auto first = http_call(port, make_call("DELETE", path));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, fmt::format(R"({{"deleted_user_id":{},"success":true}})", id));
    auto second = http_call(port, make_call("DELETE", path));
    EXPECT_EQ(second.status, 404u);
    EXPECT_EQ(second.body, R"({"detail":"User not found"})");
    // The token itself has not expired. It is refused because its account is gone.
    EXPECT_EQ(post_json(port, "/api/users/verify", {{"token", token}}).status, 401u);
}

TEST(UsersOverSockets, BodiesAreCappedAndReadStrictly) {
    testing::RunningServer server;
    const auto port = server.port();
    // The body is a little over 100,000 bytes and otherwise well formed, so its size alone causes
    // the 413.
    std::string huge = json{{"username", "u"}, {"password", std::string(100'000, 'A')}}.dump();
    auto capped = http_call(port, make_call("POST", "/api/users", {{"content-type", "application/json"}}, huge));
    EXPECT_EQ(capped.status, 413u);
    // Written as raw text because a json object cannot hold the same key twice. The parser must
    // refuse the repeated username and not silently pick one of the two.
    auto duplicate = http_call(port, make_call("POST", "/api/users/login", {{"content-type", "application/json"}},
                                               R"({"username":"a","username":"b","password":"x"})"));
    EXPECT_EQ(duplicate.status, 422u);
    auto listed = testing::http_get(port, "/api/users");
    EXPECT_EQ(listed.status, 200u);
    // Neither refused request left an account behind.
    EXPECT_EQ(listed.body, R"({"users":[]})");
}

TEST(UsersOverSockets, LoginOverHttp2) {
    testing::RunningServer server;
    auto created = post_json(server.port(), "/api/users", {{"username", "h2"}, {"password", "Password22"}});
    ASSERT_EQ(created.status, 200u);
    // h2_calls() takes a list of calls and returns their replies. The account was created through
    // the ordinary client before, so only the login itself is tested over this protocol.
    auto replies = testing::h2_calls(
        server.port(), {make_call("POST", "/api/users/login", {{"content-type", "application/json"}},
                                  R"({"username":"h2","password":"Password22"})")});
    // Must hold before replies[0] is read.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u) << replies[0].body;
    EXPECT_TRUE(json::parse(replies[0].body)["token"].is_string());
}

}  // namespace
}  // namespace mirrowdale::routes::users
