// /remote against a header-recording peer on loopback: what arrives there (path, query, body, the
// stored token as the only credential, none of the page's cookies or hop-by-hop headers) and what
// comes back (status, body, no cookies set on this origin), the fallback base, and the failures.

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "routes/remote/mod.hpp"
#include "services/remote/remote_proxy.hpp"
#include "support/http_client.hpp"
#include "support/https_file_server.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::testing {
namespace {

// Each test runs a local server, desk, swaps its remote_proxy setting and sends a request under
// /remote, then checks both ends: the reply the client got and what reached the peer. Peer's
// handler appends to seen under a mutex, and last() and count() read it under the same one. The
// order is always set, call, then look, since a setting has to be in place before the request that
// should use it. The TLS test needs no recorder because its peer echoes the request in its reply,
// and the cleartext test calls a plain function with no server.
struct Recorded {
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Names match without regard to case and each match is kept in order. Comparing with a
    // one-element vector therefore also proves that the header was not sent twice.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (http::iequals(n, name)) out.push_back(v);
        return out;
    }
};

// A server whose /peer/... routes record every request and answer with cookies and a header.
struct Peer {
    // setup() runs before server exists, so it may capture this but must not use server.
    Peer() : server(setup()) {}

    RunningServer::Setup setup() {
        RunningServer::Setup s;
        s.options.router.add_routes = [this](server::Router& router) {
            auto record = [this](http::Request& req, state::AppState&) -> boost::asio::awaitable<http::Response> {
                {
                    // The lock covers only the append and is released before the response is
                    // built.
                    std::lock_guard lock(mutex);
                    // The raw query is stored unparsed so that a test can compare it exactly, and
                    // the headers are copied because the record outlives the request.
                    seen.push_back({req.method,
                                    req.path,
                                    req.raw_query,
                                    req.body.bytes,
                                    {req.headers.begin(), req.headers.end()}});
                }
                http::Response response;
                response.status = req.path == "/peer/fail" ? 500 : 200;
                // add, not set, so two set-cookie headers go out and a proxy that strips just one
                // of them is caught.
                response.headers.add("set-cookie", "a=1");
                response.headers.add("set-cookie", "b=2");
                response.headers.set("x-peer", "yes");
                response.headers.set("content-type", "text/plain");
                response.body = std::string("from the peer: ") + req.path;
                co_return response;
            };
            router.get("/peer/{rest}", record);
            router.post("/peer/{rest}", record);
        };
        return s;
    }
    // Returns a copy made under the lock, or a blank record if nothing has arrived.
    Recorded last() {
        std::lock_guard lock(mutex);
        return seen.empty() ? Recorded{} : seen.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

    // mutex and seen are declared before server, so they are constructed before it and destroyed
    // after it; the handler uses both.
    std::mutex mutex;
    std::vector<Recorded> seen;
    RunningServer server;
};

// A loopback port with nothing listening on it.
std::string refusing_base() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which must be read before close() because a closed
    // acceptor has no local endpoint.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return fmt::format("http://127.0.0.1:{}", port);
}

TEST(RemoteProxy, ForwardsWithTheStoredTokenOnly) {
    Peer peer;
    RunningServer desk;
    desk.state()->remote_proxy->set(std::nullopt);
    EXPECT_EQ(http_get(desk.port(), "/remote/peer/x").status, 502u);
    EXPECT_EQ(http_get(desk.port(), "/remote/peer/x").body, "No remote server configured");

    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{peer.base(), std::nullopt, "device-token"});
    // The connection header names x-hop, which makes that header hop-by-hop, while x-custom is not
    // named and must pass. The token parameter in the query is ordinary data here and has to
    // arrive unchanged.
    auto reply = http_call(desk.port(), make_call("POST", "/remote/peer/echo?limit=5&token=q",
                                                  {{"authorization", "Bearer page-token"},
                                                   {"cookie", "session=local"},
                                                   {"x-custom", "kept"},
                                                   {"x-hop", "dropped"},
                                                   {"connection", "x-hop"},
                                                   {"content-type", "application/json"}},
                                                  R"({"a":1})"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, "from the peer: /peer/echo");
    EXPECT_EQ(reply.header("x-peer"), "yes");
    EXPECT_EQ(reply.count("set-cookie"), 0u);

    auto seen = peer.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/peer/echo");
    EXPECT_EQ(seen.query, "limit=5&token=q");
    EXPECT_EQ(seen.body, R"({"a":1})");
    // Exactly one value is expected: the stored token replaces the page's header instead of
    // joining it.
    EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer device-token"});
    EXPECT_TRUE(seen.values("cookie").empty());
    EXPECT_TRUE(seen.values("x-hop").empty());
    EXPECT_EQ(seen.values("x-custom"), std::vector<std::string>{"kept"});

    // Without a stored token nothing authorizes the request at the peer.
    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{peer.base(), std::nullopt, std::nullopt});
    http_call(desk.port(), make_call("GET", "/remote/peer/plain", {{"authorization", "Bearer page-token"}}));
    // The request before this one carried the device token, so if the second had never reached the
    // peer, last() would return the older record and this check would fail.
    EXPECT_TRUE(peer.last().values("authorization").empty());

    // A remote error status is passed through; the fallback is not tried.
    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{peer.base(), refusing_base(), std::nullopt});
    auto failed = http_get(desk.port(), "/remote/peer/fail");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "from the peer: /peer/fail");
}

TEST(RemoteProxy, FallbackAndFailures) {
    Peer peer;
    RunningServer desk;
    // Taken once peer and desk hold their ports, so neither of them can be given this one.
    const auto dead = refusing_base();

    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{dead, peer.base(), std::nullopt});
    auto recovered = http_get(desk.port(), "/remote/peer/again");
    EXPECT_EQ(recovered.status, 200u);
    EXPECT_EQ(recovered.body, "from the peer: /peer/again");

    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{dead, std::nullopt, std::nullopt});
    auto alone = http_get(desk.port(), "/remote/peer/x");
    EXPECT_EQ(alone.status, 502u);
    EXPECT_TRUE(alone.body.starts_with("Proxy error: ")) << alone.body;

    // With both bases failing, the body has its own prefix and joins the two errors with a slash.
    desk.state()->remote_proxy->set(services::remote::RemoteProxyConfig{dead, "https://127.0.0.1:1", std::nullopt});
    auto both = http_get(desk.port(), "/remote/peer/x");
    EXPECT_EQ(both.status, 502u);
    EXPECT_TRUE(both.body.starts_with("Proxy error (primary + fallback): ")) << both.body;
    EXPECT_NE(both.body.find(" / "), std::string::npos) << both.body;
    EXPECT_EQ(both.header("content-type"), "text/plain; charset=utf-8");
    // Just the recovered request counts, and it arrived once; the later settings do not name the
    // peer.
    EXPECT_EQ(peer.count(), 1u);
}

// An https:// remote: the peer's certificate is verified (its authority trusted, its name the
// base's host), and what crosses is what crosses over plain http.
TEST(RemoteProxy, ForwardsOverVerifiedTls) {
    TempDir dir;
    HttpsFileServer peer(dir.path(), dir.path());
    RunningServer desk;
    // Cutting the last character leaves the port digits at the end, which the port extraction
    // further down relies on.
    const std::string base = peer.url("").substr(0, peer.url("").size() - 1);  // "https://127.0.0.1:N"
    auto& setting = *desk.state()->remote_proxy;
    // The authority file is set through a free function, not on desk, so the test clears it again
    // at the end.
    services::remote::set_remote_ca_file(peer.ca().string());
    setting.set(services::remote::RemoteProxyConfig{base, std::nullopt, "device-token"});
    auto reply = http_call(desk.port(), make_call("POST", "/remote/echo/x?q=1",
                                                  {{"authorization", "Bearer page-token"},
                                                   {"cookie", "session=local"},
                                                   {"content-type", "application/json"}},
                                                  R"({"a":1})"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.count("set-cookie"), 0u);
    auto seen = util::json::parse(reply.body);
    EXPECT_EQ(seen["method"], "POST");
    // This peer reports path and query as one string.
    EXPECT_EQ(seen["path"], "/echo/x?q=1");
    EXPECT_EQ(seen["body"], R"({"a":1})");
    std::vector<std::string> authorization, cookies;
    for (const auto& header : seen["headers"]) {
        if (header[0] == "authorization") authorization.push_back(header[1]);
        if (header[0] == "cookie") cookies.push_back(header[1]);
    }
    EXPECT_EQ(authorization, std::vector<std::string>{"Bearer device-token"});
    EXPECT_TRUE(cookies.empty());

    // A certificate from an authority nobody trusts, or one that names another host, is refused.
    struct Case {
        const char* what;
        std::optional<std::string> ca;
        std::string base;
    };
    const std::string port = base.substr(base.rfind(':') + 1);
    // Each case breaks one condition: the first keeps the right host but drops the test authority,
    // the second keeps the authority but asks for localhost, a name the certificate does not
    // cover.
    for (const auto& c : {Case{"the system's trust store", std::nullopt, base},
                          Case{"another name for the host", peer.ca().string(), "https://localhost:" + port}}) {
        SCOPED_TRACE(c.what);
        services::remote::set_remote_ca_file(c.ca);
        setting.set(services::remote::RemoteProxyConfig{c.base, std::nullopt, "device-token"});
        auto refused = http_get(desk.port(), "/remote/echo/y");
        EXPECT_EQ(refused.status, 502u);
        EXPECT_NE(refused.body.find("certificate verify failed"), std::string::npos) << refused.body;
    }
    services::remote::set_remote_ca_file(std::nullopt);
    setting.set(std::nullopt);
}

TEST(RemoteProxy, CleartextWarningOutsideThePrivateNetwork) {
    struct Case {
        const char* base;
        bool warns;
    };
    for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8790", false},
                                           {"http://localhost:8790", false},
                                           {"http://[::1]:8790", false},
                                           {"http://192.168.1.4:8790", false},
                                           {"http://10.0.0.2", false},
                                           {"http://172.20.1.1:80/", false},
                                           {"http://[fd00::1]:8790", false},
                                           {"https://example.org", false},
                                           {"http://172.32.0.1", true},
                                           {"http://203.0.113.9:8790", true},
                                           {"HTTP://example.org:8790", true},
                                           {"http://[2001:db8::1]:8790", true}}) {
        EXPECT_EQ(services::remote::is_cleartext_outside_private(c.base), c.warns) << c.base;
    }
}

}  // namespace
}  // namespace mirrowdale::testing
