// The real server on a loopback port, spoken to over real sockets in HTTP/1.1 and HTTP/2.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::server {
namespace {

using testing::HttpCall;
using testing::http_call;
using testing::http_get;
using testing::HeaderList;

// Runs the server on a loopback port and checks what it sends back: which route wins, how bodies
// and their limits are handled, which hosts and origins are let in, how malformed heads are
// refused, and how streams and large answers go out. The fixture hands add_test_routes to the
// server, and those handlers answer with text or JSON that shows which route ran and what request
// it was given. Tests reach them through http_get and http_call, through h2_calls for HTTP/2, or
// through raw_exchange where the exact bytes matter. Every test gets its own server and upload
// folder, so no state passes between tests.
const util::Record kThing{"Thing", {{"name", util::FieldKind::String}}};

// The text is taken by value so that the coroutine owns it. Plain lambdas below return this
// awaitable and end before its body runs, so a reference to their temporary string would dangle.
asio::awaitable<http::Response> text_answer(std::string text) { co_return http::Response::text(200, std::move(text)); }

// Bytes whose every position tells where it is, so a slice lost, repeated or moved shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // The product alone would repeat every 256 bytes; adding i / 251 breaks that. Byte 0 is 0,
    // while byte 256 is (33536 + 1) & 0xff = 1. Data moved by 65,536 bytes differs too, by 5 or 6
    // at each position, since i / 251 grows by 261 or 262 over that distance.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Routes shaped like the API's: a literal beside a parameter beside a wildcard, a JSON body, a
// stream, an upload.
void add_test_routes(Router& r) {
    // This path also fits the parameter and wildcard patterns below, so each of the three answers
    // with its own prefix or word to show which one the router chose.
    r.get("/api/things/special", [](http::Request&, AppState&) { return text_answer("literal"); });
    r.get("/api/things/{thing_id}", [](http::Request& req, AppState&) -> asio::awaitable<http::Response> {
        // A segment that is no number comes back as a ready error response, which the handler
        // returns unchanged; "forty" gives the 400 that the routing test expects.
        auto id = path_int(req, "thing_id");
        if (!id) co_return id.error();
        co_return http::Response::text(200, "param:" + std::to_string(*id));
    });
    // Answers the segment as text, without path_int, so that words and decoded slashes can be
    // seen: x%2Fy comes out as x/y.
    r.get("/api/things/{thing_id}/file", [](http::Request& req, AppState&) {
        return text_answer("file:" + std::string(*req.param("thing_id")));
    });
    r.get("/api/things/{*rest}", [](http::Request& req, AppState&) {
        return text_answer("rest:" + std::string(*req.param("rest")));
    });
    // Sends the accepted JSON straight back, so a test can compare the answer with what it sent. A
    // refused body is answered by the response read_json_body made for it.
    r.post("/api/things/{thing_id}", [](http::Request& req, AppState&) -> asio::awaitable<http::Response> {
        auto body = read_json_body(req, kThing);
        if (!body) co_return body.error();
        co_return json_result_response(*body);
    });
    r.get("/api/peer", [](http::Request& req, AppState&) {
        return text_answer(fmt::format("{}:{}", req.peer->address().to_string(), req.peer->port()));
    });
    // Sets a cache-control of its own, to be compared with the no-store that other API answers
    // get.
    r.get("/api/own-cache", [](http::Request&, AppState&) -> asio::awaitable<http::Response> {
        auto res = http::Response::text(200, "x");
        res.headers.set("cache-control", "max-age=60");
        co_return res;
    });
    r.get("/api/stream", [](http::Request&, AppState&) -> asio::awaitable<http::Response> {
        // The server pulls chunks after this handler has returned, so the counter is shared with
        // the generator instead of being a local. It is made anew for each request, so two streams
        // at once both count from 3.
        auto left = std::make_shared<int>(3);
        http::Response res;
        res.headers.set("content-type", "text/event-stream");
        res.headers.set("cache-control", "no-cache");
        res.body = http::ChunkStream{[left]() -> asio::awaitable<std::optional<std::string>> {
            // An empty optional ends the stream. The calls before it give 3, 2 and 1, because the
            // decrement happens after the value is read; the fourth call finds 0.
            if (*left == 0) co_return std::nullopt;
            co_return fmt::format("data: {}\n\n", (*left)--);
        }};
        co_return res;
    });
    // Reports how the server received the body instead of using it. Both routes below share it, so
    // a difference between their answers can only come from accepts_uploads.
    auto describe = [](http::Request& req, AppState&) -> asio::awaitable<http::Response> {
        nlohmann::json out{{"size", req.body.size}, {"over_limit", req.body.over_limit},
                           {"in_memory", req.body.bytes.size()}, {"spooled", req.body.spooled != nullptr}};
        // The size is read here, while the request still holds the file, because the file goes
        // away once the request is done. The key is missing from the answer when nothing was
        // spooled.
        if (req.body.spooled)
            out["file_size"] = std::filesystem::file_size(req.body.spooled->path());
        co_return json_result_response(out);
    };
    r.post("/api/upload", describe, RouteOptions{.accepts_uploads = true});
    r.post("/api/raw", describe);
    r.get("/api/bytes/{size}", [](http::Request& req, AppState&) -> asio::awaitable<http::Response> {
        http::Response res;
        res.headers.set("content-type", "application/octet-stream");
        // The length comes from the path, so a test can choose any size and build the same bytes
        // with patterned to compare.
        res.body = patterned(std::stoul(std::string(*req.param("size"))));
        co_return res;
    });
}

// Members are built in the order they are declared, and that order matters: the server's setup
// needs the folder's path, and port needs the running server. Destruction goes the other way, so
// the server is gone before its upload folder is removed.
class ServerTest : public ::testing::Test {
protected:
    // Static because it runs in the initializer of server, and it takes the folder as an argument
    // for the same reason.
    static testing::RunningServer::Setup setup(const std::filesystem::path& uploads) {
        testing::RunningServer::Setup s;
        s.options.router.add_routes = add_test_routes;
        // 5 MiB, or 5,242,880 bytes. The upload test depends on this lying between its 3 MiB and 6
        // MiB payloads.
        s.options.upload_limit = 5 << 20;
        s.options.upload_dir = uploads;
        return s;
    }
    // Upload files go to a folder of this test's own, where nothing else writes.
    testing::TempDir uploads;
    testing::RunningServer server{setup(uploads.path())};
    std::uint16_t port = server.port();
};

TEST_F(ServerTest, Http1AndHttp2AreServedOnOnePort) {
    auto h1 = http_get(port, "/health");
    EXPECT_EQ(h1.status, 200u);
    EXPECT_EQ(h1.body, R"({"status":"healthy"})");
    EXPECT_EQ(h1.header("content-type"), "application/json");

    // GET and HEAD of /api are sent together so that the length HEAD reports can be checked
    // against the body GET really returned.
    auto h2 = testing::h2_calls(port, {testing::make_call("GET", "/health"), testing::make_call("GET", "/api"), testing::make_call("HEAD", "/api")});
    // An assertion that stops the test, because the lines below index the answers and would read
    // past the end if one were missing.
    ASSERT_EQ(h2.size(), 3u);
    EXPECT_EQ(h2[0].status, 200u);
    EXPECT_EQ(h2[0].body, R"({"status":"healthy"})");
    EXPECT_EQ(h2[1].body, R"({"name":"Mirrowdale","status":"running","version":"2.0.4"})");
    EXPECT_EQ(h2[1].header("cache-control"), "no-store");
    EXPECT_EQ(h2[1].header("referrer-policy"), "no-referrer");
    EXPECT_EQ(h2[2].status, 200u);
    EXPECT_EQ(h2[2].body, "");
    EXPECT_EQ(h2[2].header("content-length"), std::to_string(h2[1].body.size()));
}

TEST_F(ServerTest, LiteralBeatsParameterBeatsWildcard) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/things/special", 200, "literal"},
        {"/api/things/42", 200, "param:42"},
        {"/api/things/42/file", 200, "file:42"},
        {"/api/things/special/file", 200, "file:special"},  // the literal has no /file: the parameter takes it
        {"/api/things/a/b/c", 200, "rest:a/b/c"},
        {"/api/things/%73pecial", 200, "literal"},  // an escaped unreserved letter is the same path
        {"/api/things/x%2Fy/file", 200, "file:x/y"},  // an escaped slash stays inside its segment
    };
    for (const auto& c : cases) {
        auto reply = http_get(port, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // The parameter route matches "forty" and then fails to read it as a number. The router does
    // not go on to the wildcard, which would have answered 200 with "rest:forty".
    auto bad = http_get(port, "/api/things/forty");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, WrongMethodAnswers405WithAllowAndNeverFallsBack) {
    auto reply = http_call(port, {"DELETE", "/api/things/special", {}, {}, {}});
    EXPECT_EQ(reply.status, 405u);
    // The list comes from the literal route alone: its GET, with the HEAD that comes along with
    // it. The POST of the parameter route is not offered, although its pattern fits this path too.
    EXPECT_EQ(reply.header("allow"), "GET,HEAD");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // POST exists for the parameter route, but the literal matched first.
    EXPECT_EQ(http_call(port, {"POST", "/api/things/special", {{"content-type", "application/json"}}, "{}", {}}).status,
              405u);
    EXPECT_EQ(http_call(port, {"POST", "/health", {}, {}, {}}).status, 405u);
}

TEST_F(ServerTest, HeadAnswersEveryGetWithItsHeadersAndNoBody) {
    auto get = http_get(port, "/api/things/special");
    auto head = http_call(port, {"HEAD", "/api/things/special", {}, {}, {}});
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD must name the length GET would send, here 7 for "literal", while its own body stays
    // empty.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

TEST_F(ServerTest, JsonBodiesStopAt2MiB) {
    // Builds valid JSON of exactly the given size. The frame {"name":""} takes 11 bytes, so
    // 2,097,152 leaves 2,097,141 letters. A total below 11 would wrap the unsigned subtraction.
    auto body_of = [](std::size_t total) {
        std::string prefix = R"({"name":")", suffix = R"("})";
        return prefix + std::string(total - prefix.size() - suffix.size(), 'a') + suffix;
    };
    HeaderList json_type{{"content-type", "application/json"}};
    auto fits = http_call(port, {"POST", "/api/things/1", json_type, body_of(2'097'152), {}});
    EXPECT_EQ(fits.status, 200u);
    // The route echoes the JSON, which has no spaces and nothing to escape, so the answer is as
    // long as the request. That shows the whole body was read right up to the limit; one byte more
    // gives 413.
    EXPECT_EQ(fits.body.size(), 2'097'152u);
    auto over = http_call(port, {"POST", "/api/things/1", json_type, body_of(2'097'153), {}});
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
    // The same over HTTP/2.
    auto h2 = testing::h2_calls(port, {{"POST", "/api/things/1", json_type, body_of(2'097'152), {}},
                                       {"POST", "/api/things/1", json_type, body_of(2'097'153), {}}});
    EXPECT_EQ(h2[0].status, 200u);
    EXPECT_EQ(h2[1].status, 413u);
}

TEST_F(ServerTest, BodiesThatDoNotFitAreRefusedAsPlainText) {
    struct Case {
        HeaderList headers;
        std::string body;
        unsigned status;
        std::string starts;
    };
    // The cases follow the order of the checks: the content type first (415), then the syntax
    // (400), then the shape (422). A repeated key counts as a wrong shape, though it parses. A
    // charset after the media type does no harm.
    const Case cases[] = {
        {{}, R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {{{"content-type", "text/plain"}}, R"({"name":"a"})", 415, "Expected request with"},
        {{{"content-type", "application/json"}}, "{nope", 400, "Failed to parse the request body as JSON"},
        {{{"content-type", "application/json"}}, R"({"other":1})", 422, "Failed to deserialize the JSON body"},
        {{{"content-type", "application/json"}}, R"({"name":"a","name":"b"})", 422, "Failed to deserialize"},
        {{{"content-type", "application/json; charset=utf-8"}}, R"({"name":"ok"})", 200, R"({"name":"ok"})"},
    };
    for (const auto& c : cases) {
        auto reply = http_call(port, {"POST", "/api/things/7", c.headers, c.body, {}});
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.starts_with(c.starts)) << reply.body;
        // The accepted case answers with the echoed JSON, so only the refusals are held to plain
        // text.
        if (c.status != 200) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(ServerTest, UnknownApiPathsAnswerJson404AndOthersAnEmptyOne) {
    auto api = http_get(port, "/api/nothing-here");
    EXPECT_EQ(api.status, 404u);
    EXPECT_EQ(api.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(api.header("content-type"), "application/json");
    EXPECT_EQ(api.header("cache-control"), "no-store");
    // Neither the parameter nor the wildcard accepts an empty remainder, so no route takes this
    // path.
    EXPECT_EQ(http_get(port, "/api/things/").status, 404u);  // a trailing slash makes another path
}

TEST_F(ServerTest, HeaderRulesKeepTheHandlersOwnValue) {
    auto own = http_get(port, "/api/own-cache");
    EXPECT_EQ(own.header("cache-control"), "max-age=60");
    // The count is checked as well as the value: a default no-store added beside the handler's
    // field would leave two fields, which the value alone need not reveal.
    EXPECT_EQ(own.count("cache-control"), 1u);
    EXPECT_EQ(own.header("referrer-policy"), "no-referrer");
}

TEST_F(ServerTest, PreflightsAreAnsweredBeforeAnythingElse) {
    struct Case {
        // Empty means that the request carries no Origin field at all, which is different from the
        // text "null".
        std::optional<std::string> origin;
        bool admitted;
    };
    // Only the server's own port on the loopback names: a page on another local port is another
    // program's.
    const auto own = std::to_string(port);
    // An origin is admitted only as a whole: scheme, name and port. Appending "0" turns port 40000
    // into 400000, which a comparison by prefix would let through, and a trailing slash is refused
    // for the same reason. The two mirrowdale names are admitted without a port.
    const Case cases[] = {
        {"http://localhost:" + own, true},
        {"http://127.0.0.1:" + own, true},
        {"mirrowdale://localhost", true},
        {"http://mirrowdale.localhost", true},
        {"http://localhost:5210", false},
        {"http://127.0.0.1:9", false},
        {"http://localhost:", false},
        {"http://localhost", false},
        {"http://127.0.0.1", false},
        {"http://localhost:" + own + "0", false},
        {"http://localhost:" + own + "/", false},
        {"https://localhost:" + own, false},
        {"https://localhost:5210", false},
        {"http://[::1]:5210", false},
        {"http://192.168.1.5:8790", false},
        {"http://localhost.evil.example", false},
        {"HTTP://localhost:1", false},
        {"null", false},
        {"http://localhost:\xC3\xA9", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        HeaderList headers{{"access-control-request-method", "POST"}};
        if (c.origin) headers.emplace_back("origin", *c.origin);
        // Any path, even one no route knows, and even from a host name the guard would refuse.
        auto reply = http_call(port, {"OPTIONS", "/api/settings/anything", headers, {}, "evil.example"});
        // The status is 200 for refused origins as well. What tells the browser no is the missing
        // allow-origin field, checked below.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        EXPECT_EQ(reply.header("access-control-allow-headers"),
                  "authorization,content-type,range,accept,x-mirrowdale-pairing-secret");
        EXPECT_EQ(reply.header("vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_FALSE(reply.header("access-control-max-age"));
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        // An admitted origin must come back letter for letter, not as a wildcard; for the others,
        // and for no origin, the field must be absent.
        EXPECT_EQ(reply.header("access-control-allow-origin"), c.admitted ? c.origin : std::nullopt)
            << c.origin.value_or("(none)");
    }
    auto plain = http_get(port, "/health", {{"origin", "http://localhost:" + own}});
    EXPECT_EQ(plain.header("access-control-allow-origin"), "http://localhost:" + own);
    auto other_port = http_get(port, "/api/things", {{"origin", "http://127.0.0.1:5210"}});
    EXPECT_FALSE(other_port.header("access-control-allow-origin"));
    // Only that a server runs here may be read from a page on another local port.
    EXPECT_EQ(http_get(port, "/health", {{"origin", "http://localhost:5210"}}).header("access-control-allow-origin"),
              "http://localhost:5210");
    EXPECT_EQ(plain.header("access-control-expose-headers"), "content-range,content-length,accept-ranges");
    // An ordinary read from a foreign origin is still served. Only the permission for that page to
    // read the answer is left out.
    auto foreign = http_get(port, "/health", {{"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 200u);
    EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

TEST_F(ServerTest, HostMachineIsTrustedOnlyUnderItsLoopbackNames) {
    auto p = std::to_string(port);
    struct Case {
        std::string host;
        unsigned status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},        {"LOCALHOST:" + p, 200},
        {"[::1]:" + p, 200},     {"evil.example:" + p, 403},     {"localhost:1", 403},
        {"127.0.0.1.nip.io:" + p, 403},
    };
    for (const auto& c : cases) {
        auto reply = http_call(port, {"GET", "/health", {}, {}, c.host});
        EXPECT_EQ(reply.status, c.status) << c.host;
        if (c.status == 403) {
            auto body = nlohmann::json::parse(reply.body);
            EXPECT_EQ(body["error"], "Host not allowed");
            EXPECT_TRUE(body.contains("detail"));
            EXPECT_FALSE(reply.header("cache-control"));
        }
    }
    // The same guard applies to HTTP/2, and refusing one request leaves the other to be answered
    // normally.
    auto h2 = testing::h2_calls(port, {{"GET", "/health", {}, {}, "evil.example:" + p}, {"GET", "/health", {}, {}, {}}});
    EXPECT_EQ(h2[0].status, 403u);
    EXPECT_EQ(h2[1].status, 200u);
}

TEST_F(ServerTest, CrossSiteWritesAreRefused) {
    HeaderList json_type{{"content-type", "application/json"}};
    // Copies the header list on each call, so that every request carries exactly one origin.
    auto with_origin = [&](std::string origin) {
        auto headers = json_type;
        headers.emplace_back("origin", std::move(origin));
        return http_call(port, {"POST", "/api/things/1", headers, R"({"name":"a"})", {}});
    };
    EXPECT_EQ(with_origin("http://evil.example").status, 403u);
    // Browsers send the text "null" for pages without a usable origin, such as sandboxed frames,
    // so it must not be treated like a missing field.
    EXPECT_EQ(with_origin("null").status, 403u);
    // A page on another local port is another program's, whatever it asks.
    for (const char* method : {"POST", "PATCH", "DELETE", "PUT"}) {
        for (const char* other : {"http://localhost:5210", "http://127.0.0.1:8888", "http://localhost"}) {
            auto headers = json_type;
            headers.emplace_back("origin", other);
            auto reply = http_call(port, {method, "/api/things/1", headers, R"({"name":"a"})", {}});
            EXPECT_EQ(reply.status, 403u) << method << " " << other;
            EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], "Origin not allowed") << method << " " << other;
        }
    }
    // The pairing steps whose one-time proof is the whole permission are called by another
    // server's interface by design.
    for (const char* step : {"/api/device-pairing/exchange", "/api/device-pairing/desktop-sessions/abc/deliver"}) {
        auto headers = json_type;
        headers.emplace_back("origin", "http://127.0.0.1:5210");
        auto reply = http_call(port, {"POST", step, headers, "{}", {}});
        // The empty object may well be refused for other reasons. Only a 403 would mean that the
        // origin check had stopped the call.
        EXPECT_NE(reply.status, 403u) << step << ": " << reply.body;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "http://127.0.0.1:5210") << step;
    }
    EXPECT_EQ(with_origin("http://localhost:" + std::to_string(port)).status, 200u);
    EXPECT_EQ(with_origin("mirrowdale://localhost").status, 200u);
    EXPECT_EQ(with_origin("http://127.0.0.1:" + std::to_string(port)).status, 200u);  // its own page
    // Without an Origin field the write goes through, as for clients that are not browsers.
    EXPECT_EQ(http_call(port, {"POST", "/api/things/1", json_type, R"({"name":"a"})", {}}).status, 200u);
    // Reads stay open to any origin: the browser withholds what CORS does not admit.
    EXPECT_EQ(http_get(port, "/health", {{"origin", "http://evil.example"}}).status, 200u);
}

TEST_F(ServerTest, EveryRequestOfAConnectionCarriesItsPeer) {
    // Both requests must use this one connection. The expected address is taken from the client's
    // end of it, and the second send shows that the peer is still known after the first request.
    testing::HttpConnection connection(port);
    auto expected = "127.0.0.1:" + std::to_string(connection.local_port());
    EXPECT_EQ(connection.send({"GET", "/api/peer", {}, {}, {}}).body, expected);
    EXPECT_EQ(connection.send({"GET", "/api/peer", {}, {}, {}}).body, expected);
}

TEST_F(ServerTest, StreamsAreSentAsTheyAreProducedOnBothProtocols) {
    auto h1 = http_get(port, "/api/stream");
    EXPECT_EQ(h1.status, 200u);
    // The length is not known when the head goes out, so HTTP/1.1 needs chunked framing. The body
    // compared below is already free of that framing.
    EXPECT_EQ(h1.header("transfer-encoding"), "chunked");
    EXPECT_EQ(h1.header("cache-control"), "no-cache");
    EXPECT_EQ(h1.body, "data: 3\n\ndata: 2\n\ndata: 1\n\n");
    // Two streams at once, each of which must get its own full count from 3 down to 1.
    auto h2 = testing::h2_calls(port, {testing::make_call("GET", "/api/stream"), testing::make_call("GET", "/api/stream")});
    EXPECT_EQ(h2[0].body, "data: 3\n\ndata: 2\n\ndata: 1\n\n");
    EXPECT_EQ(h2[1].body, h2[0].body);
}

// Wraps the payload in a form with a single file part, which adds 83 bytes. The payload is all
// 'v', so the boundary cannot turn up inside it.
std::string multipart_of(std::size_t payload) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
           std::string(payload, 'v') + "\r\n--XyZ--\r\n";
}

TEST_F(ServerTest, UploadsGoToATemporaryFileUnderTheirOwnLimit) {
    HeaderList form{{"content-type", "multipart/form-data; boundary=XyZ"}};
    // 3 MiB is above the 2 MiB that ordinary bodies may have and below this fixture's 5 MiB for
    // uploads, so the same bytes fit one route and exceed the other.
    auto big = multipart_of(3 << 20);
    auto spooled = nlohmann::json::parse(http_call(port, {"POST", "/api/upload", form, big, {}}).body);
    EXPECT_EQ(spooled["spooled"], true);
    EXPECT_EQ(spooled["in_memory"], 0);
    // The file holds the request body as it was sent, boundaries and part headers included:
    // 3,145,728 + 83 = 3,145,811 bytes.
    EXPECT_EQ(spooled["file_size"], big.size());
    EXPECT_EQ(spooled["over_limit"], false);

    // A body over the limit still reaches the handler, which learns of it from the flag; that is
    // why the answer here can be parsed as the usual JSON.
    auto too_big = nlohmann::json::parse(http_call(port, {"POST", "/api/upload", form, multipart_of(6 << 20), {}}).body);
    EXPECT_EQ(too_big["over_limit"], true);
    // A route that takes no uploads keeps the ordinary limit for multipart bodies too.
    auto elsewhere = nlohmann::json::parse(http_call(port, {"POST", "/api/raw", form, big, {}}).body);
    EXPECT_EQ(elsewhere["spooled"], false);
    EXPECT_EQ(elsewhere["over_limit"], true);

    auto h2 = testing::h2_calls(port, {{"POST", "/api/upload", form, big, {}}});
    auto over_h2 = nlohmann::json::parse(h2.at(0).body);
    EXPECT_EQ(over_h2["file_size"], big.size());
    // Nothing is left behind once the requests are done. A request lets its file go when it is
    // done with it, which may be a moment after its answer arrives here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops as soon as the folder is empty, so the long deadline costs time only when a file
    // stays. The steady clock keeps a change of the system time from shortening or stretching the
    // wait.
    while (!std::filesystem::is_empty(uploads.path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Names each file that remains, which tells more than a failed emptiness check; with an empty
    // folder the loop adds no failure.
    for (auto& entry : std::filesystem::directory_iterator(uploads.path()))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(ServerTest, MalformedRequestsGetAShortRefusal) {
    bool closed = false;
    // "%zz" is an escape without hex digits, so the target cannot be decoded and the request is
    // refused before any route is chosen. The connection must close as well.
    auto reply = testing::raw_exchange(port, "GET /api/things/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                       std::chrono::seconds(5), &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_TRUE(closed);
    // A body whose chunk size is no number.
    reply = testing::raw_exchange(port,
                                  "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Type: application/json\r\n\r\nzz\r\n",
                                  std::chrono::seconds(5), &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_NE(reply.find("Malformed request"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
}

TEST_F(ServerTest, Http11NeedsExactlyOneHost) {
    struct Case {
        std::string head;
        unsigned status;
    };
    // A repeated Host is refused even when both values agree, and "host" counts as the same field,
    // since field names ignore case. The accepted HTTP/1.1 case asks for a close so that the
    // exchange can end.
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.example\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        // HTTP/1.0 did not require the field; without it the host guard has nothing to check.
        {"GET /health HTTP/1.0\r\n\r\n", 400},
        {"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        bool closed = false;
        auto reply = testing::raw_exchange(port, c.head, std::chrono::seconds(5), &closed);
        // The status line says HTTP/1.1 even when the request was HTTP/1.0, so one prefix serves
        // all the cases.
        EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << c.head << "\n" << reply;
        if (c.status == 400) {
            EXPECT_NE(reply.find("Missing or repeated Host header"), std::string::npos) << reply;
            EXPECT_TRUE(closed) << c.head;
        }
    }
}

// Heads this server and a proxy in front of it could read two ways, or that the parser would sit
// on until the header's time limit: each is refused with 400 at once, and the connection closed.
TEST_F(ServerTest, HeadsThatCouldBeReadTwoWaysAreRefused) {
    // Absolute targets are compared with the Host field, so the accepted case must give the same
    // host and port in both places.
    const std::string own = fmt::format("127.0.0.1:{}", port);
    struct Case {
        std::string head;
        unsigned status;
    };
    // With both a length and chunked coding, one reader would take 3 bytes as the body and another
    // would look for chunk sizes, so they would disagree on where the next request starts. Unknown
    // codings, chunked not in last place, folded lines, bare line feeds and a target naming
    // another host than the field leave similar doubt.
    const Case cases[] = {
        {"POST /api/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc",
         400},
        {"POST /api/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"POST /api/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
         400},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Folded: a\r\n b\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", 400},
        {"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\nX-Bare: a\r\n\r\n", 400},
        {"GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET http://" + own + "/health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400},
        // What they are not: a chunked body, and a target that names the host its field names.
        {"POST /api/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         200},
        {"GET http://" + own + "/health HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        bool closed = false;
        auto reply = testing::raw_exchange(port, c.head, std::chrono::seconds(10), &closed);
        EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.head << "\n" << reply;
        // Expected of the accepted cases too, because both of them send Connection: close.
        EXPECT_TRUE(closed) << c.head;
    }
}

// Bodies larger than the window arrive whole, over both protocols: over HTTP/2 three streams
// share the connection's 64 KiB window, so the server sends each as the client's window updates
// allow.
TEST_F(ServerTest, LargeBodiesArriveWholeWithinTheClientsWindow) {
    // 1,048,583 bytes: sixteen full windows of 65,536 and 7 more, so the answer cannot go out
    // without window updates and ends on a piece that fills no window.
    const std::size_t size = (1 << 20) + 7;
    const std::string expected = patterned(size);
    const std::string target = "/api/bytes/" + std::to_string(size);
    for (int i = 0; i < 2; ++i) {
        auto h1 = http_get(port, target);
        EXPECT_EQ(h1.status, 200u);
        EXPECT_EQ(h1.header("content-length"), std::to_string(size));
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not a megabyte
        // of bytes.
        EXPECT_TRUE(h1.body == expected) << "HTTP/1.1 answer " << i << " differs";
    }
    auto h2 = testing::h2_calls(port, {testing::make_call("GET", target), testing::make_call("GET", target),
                                       testing::make_call("HEAD", target), testing::make_call("GET", target)});
    ASSERT_EQ(h2.size(), 4u);
    // Index 2 is the HEAD request. It is left out here and checked below, as it names the full
    // length but has no body.
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(h2[i].status, 200u);
        EXPECT_EQ(h2[i].header("content-length"), std::to_string(size));
        EXPECT_TRUE(h2[i].body == expected) << "HTTP/2 answer " << i << " differs (" << h2[i].body.size() << " bytes)";
    }
    EXPECT_EQ(h2[2].header("content-length"), std::to_string(size));
    EXPECT_EQ(h2[2].body, "");
}

// A client with a large window that does not read for a while: the socket fills, the rest of the
// answers waits for it and goes out in order once the client reads again.
TEST_F(ServerTest, Http2AnswersLargerThanTheSocketTakesWaitForIt) {
    const std::size_t size = (8 << 20) + 3;
    const std::string expected = patterned(size);
    const std::string target = "/api/bytes/" + std::to_string(size);
    // The window of 64 MiB is larger than both big answers together, 16,777,222 bytes, so flow
    // control does not hold the server back. While the client pauses, only the full socket does.
    testing::H2ClientOptions slow{.window = 64u << 20, .read_pause = std::chrono::milliseconds(500)};
    auto h2 = testing::h2_calls(
        port,
        {testing::make_call("GET", target), testing::make_call("GET", "/health"), testing::make_call("GET", target)},
        slow, std::chrono::seconds(60));
    ASSERT_EQ(h2.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(h2[i].status, 200u);
        EXPECT_TRUE(h2[i].body == expected) << "answer " << i << " differs (" << h2[i].body.size() << " bytes)";
    }
    // The small answer was asked for between the two large ones and must arrive intact, with none
    // of their bytes mixed in.
    EXPECT_EQ(h2[1].body, R"({"status":"healthy"})");
}

}  // namespace
}  // namespace mirrowdale::server
