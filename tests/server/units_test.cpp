// The pieces under the listener on their own: path normalisation, the route table, the error
// writers and the host guard, called in-process with the peer the test chooses.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "routes/routes.hpp"
#include "server/api_error.hpp"
#include "server/http.hpp"
#include "server/query_fields.hpp"
#include "server/router.hpp"
#include "state/app_state.hpp"
#include "state/server_state.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::server {
namespace {

TEST(NormalizePath, DecodesOnlyUnreservedEscapes) {
    struct Case {
        std::string raw;
        std::optional<std::string> normal;
    };
    const Case cases[] = {
        {"/api/%73ettings", "/api/settings"},
        {"/a/%2e%2e/b", "/a/../b"},  // now visible to every ".." test
        {"/a%2fb", "/a%2Fb"},        // an escaped slash stays escaped
        {"/tag%20name", "/tag%20name"},
        {"/%7e", "/~"},
        {"/bad%zz", std::nullopt},
        {"/cut%2", std::nullopt},
        {"/nul%00", std::nullopt},
        {std::string("/raw\x01", 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::normalize_path(c.raw), c.normal) << c.raw;

    http::Request req;
    ASSERT_TRUE(http::split_target("http://host:1/x?token=a%2Bb&q=one+two", req));
    EXPECT_EQ(req.path, "/x");
    EXPECT_EQ(req.raw_query, "token=a%2Bb&q=one+two");
    EXPECT_EQ(req.query("token"), "a+b");
    EXPECT_EQ(req.query("q"), "one two");
    EXPECT_FALSE(http::split_target("relative", req));
}

// The fields are read from the query as sent, decoding only what a known key needs; each case
// also holds what the decoded pairs of the whole query give, which the reader must agree with.
TEST(QueryFields, ReadsKnownFieldsStraightFromTheRawQuery) {
    struct Case {
        std::string query;
        std::optional<std::string> a, b;  // the fields "a" and "b"; "b" also as an integer below
        std::string refusal;              // the 400 text, when refused
    };
    const Case cases[] = {
        {"a=x&b=2", "x", "2", ""},
        {"a=one+two&b=%2B7", "one two", "+7", ""},  // '+' is a blank, "%2B" a plus
        {"%61=%7e&b=-1", "~", "-1", ""},            // the key is compared decoded
        {"a=&b", "", "", ""},                       // an empty value, and a key without '='
        {"a=%zz&b=1", "%zz", "1", ""},              // a broken escape is kept as sent
        {"a=50%&b=1", "50%", "1", ""},
        {"a%zz=1&b=1", std::nullopt, "1", ""},  // a broken key names no known field
        {"&&a=1&&", "1", std::nullopt, ""},
        {"c=1&c=2&a=q=r", "q=r", std::nullopt, ""},  // unknown keys may repeat; only the first '=' splits
        {"a=1&b=2&a=3", {}, {}, "Failed to deserialize query string: duplicate field `a`"},
        {"b=1&%62=2", {}, {}, "Failed to deserialize query string: duplicate field `b`"},
        {"A=1&a+=2&a%20=3", std::nullopt, std::nullopt, ""},  // case and blanks count
    };
    for (const auto& c : cases) {
        http::Request req;
        ASSERT_TRUE(http::split_target("/x?" + c.query, req)) << c.query;
        auto fields = QueryFields::read(req, {"a", "b"});
        if (!c.refusal.empty()) {
            ASSERT_FALSE(fields) << c.query;
            EXPECT_EQ(fields.error().status, 400u);
            EXPECT_EQ(std::get<std::string>(fields.error().body), c.refusal);
            continue;
        }
        ASSERT_TRUE(fields) << c.query;
        EXPECT_EQ(fields->text("a"), c.a) << c.query;
        EXPECT_EQ(fields->text("b"), c.b) << c.query;
        EXPECT_EQ(fields->text("a"), req.query("a")) << c.query;
        EXPECT_EQ(fields->text("c"), std::nullopt) << c.query;  // never asked for
        EXPECT_EQ(fields->take_text("a"), c.a) << c.query;
        EXPECT_EQ(fields->text("a"), std::nullopt) << c.query;
    }

    http::Request req;
    ASSERT_TRUE(http::split_target("/x?n=%2B12&m=1x&big=99999999999999999999", req));
    auto numbers = QueryFields::read(req, {"n", "m", "big", "none"});
    ASSERT_TRUE(numbers);
    auto n = numbers->integer("n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, std::optional<std::int64_t>(12));
    auto none = numbers->integer("none");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::optional<std::int64_t>());
    EXPECT_EQ(std::get<std::string>(numbers->integer("m").error().body),
              "Failed to deserialize query string: m: invalid digit found in string");
    EXPECT_EQ(std::get<std::string>(numbers->integer("big").error().body),
              "Failed to deserialize query string: big: number too large to fit in target type");

    EXPECT_EQ(decode_query_text("a%2Fb+c"), "a/b c");
    EXPECT_EQ(decode_query_text("a+%2"), "a+%2");
    EXPECT_TRUE(query_text_equals("a+%zz", "a+%zz"));  // broken further on: compared as sent
    EXPECT_FALSE(query_text_equals("a+%zz", "a %zz"));
    EXPECT_TRUE(query_text_equals("", ""));
    EXPECT_FALSE(query_text_equals("ab", "a"));
    EXPECT_FALSE(query_text_equals("a", "ab"));
}

asio::awaitable<http::Response> nothing(http::Request&, AppState&) { co_return http::Response::empty(200); }

TEST(RouteTable, MatchesByPrecedenceAndReportsAllowedMethods) {
    Router r;
    r.get("/api/images/folders", nothing);
    r.get("/api/images/{image_id}", nothing).del("/api/images/{image_id}", nothing);
    r.get("/api/images/{image_id}/preview", nothing).del("/api/images/{image_id}/preview", nothing);
    r.any("/api/addons/{addon_id}/api/{*rest}", nothing);
    r.get("/api/settings/svp/sessions", nothing);
    r.any("/api/settings/svp/sessions/{*path}", nothing);

    auto found = r.find("GET", "/api/images/folders");
    EXPECT_EQ(found.kind, RouteMatch::Kind::Found);
    EXPECT_TRUE(found.params.empty());
    auto param = r.find("DELETE", "/api/images/12");
    ASSERT_EQ(param.kind, RouteMatch::Kind::Found);
    EXPECT_EQ(param.params, (std::vector<std::pair<std::string, std::string>>{{"image_id", "12"}}));
    // A literal that cannot finish the path gives way to the parameter.
    EXPECT_EQ(r.find("GET", "/api/images/folders/preview").params.at(0).second, "folders");
    // A literal that matches keeps the request even when its method does not fit.
    auto wrong = r.find("DELETE", "/api/images/folders");
    EXPECT_EQ(wrong.kind, RouteMatch::Kind::MethodNotAllowed);
    EXPECT_EQ(wrong.allow, "GET,HEAD");
    EXPECT_EQ(r.find("POST", "/api/images/5/preview").allow, "GET,HEAD,DELETE");
    EXPECT_EQ(r.find("HEAD", "/api/images/5/preview").kind, RouteMatch::Kind::Found);

    auto rest = r.find("PUT", "/api/addons/tagger/api/v1/jobs/%20x");
    ASSERT_EQ(rest.kind, RouteMatch::Kind::Found);
    EXPECT_EQ(rest.params.at(1), (std::pair<std::string, std::string>{"rest", "v1/jobs/ x"}));
    EXPECT_EQ(r.find("GET", "/api/addons/tagger/api").kind, RouteMatch::Kind::NotFound);
    EXPECT_EQ(r.find("GET", "/api/addons/tagger/api/").kind, RouteMatch::Kind::NotFound);
    EXPECT_EQ(r.find("PATCH", "/api/settings/svp/sessions").kind, RouteMatch::Kind::MethodNotAllowed);
    EXPECT_EQ(r.find("PATCH", "/api/settings/svp/sessions/a").kind, RouteMatch::Kind::Found);
    EXPECT_EQ(r.find("GET", "/api/images/").kind, RouteMatch::Kind::NotFound);
}

TEST(RouteTableDeathTest, AMethodRegisteredTwiceStopsTheProgram) {
    EXPECT_DEATH(
        {
            Router r;
            r.get("/x/{id}", nothing);
            r.get("/x/{id}", nothing);
        },
        "");
}

TEST(ApiError, EveryKindHasItsStatusWordsAndBody) {
    struct Case {
        ApiError error;
        unsigned status;
        std::string text;
    };
    const Case cases[] = {
        {ApiError::not_found("M"), 404, "Not found: M"},
        {ApiError::bad_request("M"), 400, "Bad request: M"},
        {ApiError::unauthorized("M"), 401, "Unauthorized: M"},
        {ApiError::forbidden("M"), 403, "Forbidden: M"},
        {ApiError::too_many_requests("M"), 429, "Too many requests: M"},
        {ApiError::internal("M"), 500, "Internal error: M"},
        {ApiError::service_unavailable("M"), 503, "Service unavailable: M"},
        {ApiError::internal(""), 500, "Internal error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        auto res = api_error_response(c.error);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("content-type"), "application/json");
        EXPECT_EQ(std::get<std::string>(res.body), nlohmann::json({{"detail", c.error.message}}).dump());
    }
    auto escaped = api_error_response(ApiError::internal("Task join error: \"q\" \\ \n é"));
    EXPECT_EQ(std::get<std::string>(escaped.body), "{\"detail\":\"Task join error: \\\"q\\\" \\\\ \\n é\"}");
    // A message with broken UTF-8 still gives an answer.
    EXPECT_EQ(api_error_response(ApiError::not_found("\xff")).status, 404u);
}

TEST(JsonResult, WritesCompactSortedJson) {
    EXPECT_EQ(std::get<std::string>(json_result_response(nlohmann::json::object()).body), "{}");
    EXPECT_EQ(std::get<std::string>(json_result_response(nlohmann::json(nullptr)).body), "null");
    nlohmann::json value;
    value["zeta"] = 1;
    value["alpha"] = {1.0, "x"};
    auto res = json_result_response(value);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(std::get<std::string>(res.body), R"({"alpha":[1.0,"x"],"zeta":1})");
    EXPECT_EQ(json_result_response(ApiResult<>(std::unexpected(ApiError::too_many_requests("slow")))).status, 429u);
}

// Calls the router in-process as a client at `peer` would reach it.
unsigned status_for(const AppRouter& router, std::string peer, std::string host) {
    util::Runtime runtime(1);
    runtime.start();
    http::Request req;
    req.method = "GET";
    req.path = "/health";
    req.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 50000);
    req.headers.add("host", host);
    auto future = asio::co_spawn(runtime.executor(), router.handle(req), asio::use_future);
    return future.get().status;
}

TEST(HostGuard, TheMachinesOwnNamesCountOnlyWithLocalNetworkAccess) {
    testing::TempDir data;
    auto state = state::new_app_state(data.path(), 8790);
    ASSERT_TRUE(state);
    (*state)->bound_port.store(8790);
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::string own = std::string(name) + ":8790";

    auto closed = build_router(state::server_state(*state), std::nullopt, routes::with_routes());
    EXPECT_EQ(status_for(closed, "127.0.0.1", own), 403u);
    EXPECT_EQ(status_for(closed, "127.0.0.1", "localhost:8790"), 200u);
    EXPECT_EQ(status_for(closed, "::ffff:127.0.0.1", "evil.example:8790"), 403u);

    RouterOptions open;
    open.local_network_enabled = true;
    auto lan = build_router(state::server_state(*state), std::nullopt, routes::with_routes(open));
    EXPECT_EQ(status_for(lan, "127.0.0.1", own), 200u);
    EXPECT_EQ(status_for(lan, "127.0.0.1", "evil.example:8790"), 403u);
    // Other clients name the server as they reach it; they are judged by their credentials.
    EXPECT_EQ(status_for(lan, "192.168.1.20", "192.168.1.5:8790"), 200u);
}

}  // namespace
}  // namespace mirrowdale::server
