// Fetches for a client never reach the machine itself through an address of its own interfaces.
// The server runs in a network namespace whose interface has public-looking addresses, as a
// machine on the internet or with a global IPv6 address has, with local-network access on; a
// listener on those addresses stands for a service only the machine should reach.  A client of
// the public internet (without a token, and with one that may start downloads), the desk itself
// and yt-dlp following a redirect of a real outside host all ask for it, through the DRM check and
// web play; the desk asks for it through the remote proxy, whose remote server was set to those
// addresses.  Nothing reaches it, while the outside host is fetched.  An address the interface
// gains while the server runs counts as well, and so does a prefix routed to the machine itself
// that no interface lists.  A client of the public internet without a token has the host fetch
// nothing at all.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "services/web_download/outside_proxy.hpp"
#include "support/files.hpp"
#include "support/fixed_http_server.hpp"
#include "support/net_tools.hpp"
#include "support/public_host_network.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/yt_dlp_stand_in.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::svp_web {
namespace {

using testing::FixedServer;

constexpr const char* kOwnAddressRefused = R"({"detail":"This address cannot be fetched"})";

// yt-dlp's stand-in fetches the address through the proxy it is given, redirects followed, and
// notes what came back in "fetched" beside it.
constexpr const char* kFetchingStandIn = R"SH(proxy=
previous=
for argument; do [ "$previous" = --proxy ] && proxy=$argument; previous=$argument; done
/usr/bin/python3 - "$proxy" "$argument" >>"$(dirname "$0")/fetched" 2>&1 <<'PY'
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": sys.argv[1], "https": sys.argv[1]}))
try:
    with opener.open(sys.argv[2], timeout=10) as answer:
        print("fetched", sys.argv[2], answer.status)
except Exception as error:
    print("failed", sys.argv[2], error)
PY
echo '{"title":"Outside page"}'
)SH";

std::string credential_line(const std::string& token) {
    return token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
}

std::string get_text(const std::string& target, const std::string& token = {}) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: HOST\r\n{}Connection: close\r\n\r\n", target, credential_line(token));
}

std::string post_json(const std::string& target, const std::string& body, const std::string& token = {}) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "{}Connection: close\r\n\r\n{}",
        target, body.size(), credential_line(token), body);
}

std::string body_of(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string drm_check(const std::string& url, const std::string& token = {}) {
    return get_text("/api/settings/svp/web/drm-check?url=" + url, token);
}

TEST(OwnAddresses, NoFetchReachesTheMachineThroughItsOwnPublicAddresses) {
    auto network = testing::PublicHostNetwork::create();
    if (!network) {
        if (testing::namespaces_required()) FAIL() << "no network namespace: " << network.error();
        GTEST_SKIP() << "no network namespace: " << network.error();
    }
    testing::TempDir dir;
    const auto tools = dir.path() / "tools";
    const auto data = dir.path() / "library";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(data);
    const auto stand_in = testing::write_yt_dlp_stand_in(tools, kFetchingStandIn);
    testing::write_file(data / "settings.json", R"({"network": {"local_network_enabled": true}})");

    // Services of the machine itself, on its public addresses, and a page of the outside host that
    // sends whoever fetches it there.
    std::unique_ptr<FixedServer> own_v4, own_v6, outside;
    network->in_host([&] {
        own_v4 = std::make_unique<FixedServer>(network->host_v4().c_str(), testing::html_page("OWN-SERVICE"));
        own_v6 = std::make_unique<FixedServer>(network->host_v6().c_str(), testing::html_page("OWN-SERVICE"));
    });
    ASSERT_TRUE(own_v4 && own_v6);
    const std::string own_base_v4 = fmt::format("http://{}:{}", network->host_v4(), own_v4->port());
    const std::string own_base_v6 = fmt::format("http://[{}]:{}", network->host_v6(), own_v6->port());
    const std::string own_page = own_base_v4 + "/anon";
    network->in_outside([&] {
        outside = std::make_unique<FixedServer>(
            network->outside_v4().c_str(),
            fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        own_page));
    });
    ASSERT_TRUE(outside);

    // The remote server the desk's page would be pointed at by a pairing: the machine's own
    // addresses, the IPv6 one as the fallback.
    testing::ServerProcess server(data,
                                  {{"MIRROWDALE_TEST_YT_DLP", stand_in.string()},
                                   {"MIRROWDALE_TEST_REMOTE_SERVER", own_base_v4 + "," + own_base_v6}},
                                  network->host_launcher());
    const std::string public_client = network->host_v4();  // the host's own address: a peer of the internet
    // The request goes to the server under the address it names in its Host field.
    auto ask = [&](const std::string& from, std::string request) {
        const std::string address = from == "desk" ? "127.0.0.1" : network->host_v4();
        request.replace(request.find("HOST"), 4, address);
        return network->exchange_in_host(address, server.port(), request);
    };

    // A user of the public internet who may start downloads, signed in from there.
    const auto made = ask("desk", post_json("/api/users", R"({"username":"visitor","password":"Sunflower7",)"
                                                          R"("access_level":"public","can_write":true})"));
    ASSERT_TRUE(made.starts_with("HTTP/1.1 200")) << made;
    const auto login =
        ask(public_client, post_json("/api/users/login", R"({"username":"visitor","password":"Sunflower7"})"));
    ASSERT_TRUE(login.starts_with("HTTP/1.1 200")) << login;
    const auto visitor = util::json::parse(body_of(login))["token"].get<std::string>();

    // The machine's own addresses, its own API among them, however a client names them.
    const std::vector<std::string> own = {
        own_page,
        own_base_v6 + "/anon",
        fmt::format("http://{}:{}/api/settings", network->host_v4(), server.port()),
    };
    const std::pair<std::string, std::string> players[] = {{"desk", ""}, {public_client, visitor}};
    for (const auto& url : own) {
        auto reply = ask(public_client, drm_check(url, visitor));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << url << ": " << reply;
        EXPECT_EQ(body_of(reply), kOwnAddressRefused) << url;
        const auto play_body = util::json{{"url", url}}.dump();
        for (const auto& [from, token] : players) {
            auto play = ask(from, post_json("/api/settings/svp/web/play", play_body, token));
            EXPECT_TRUE(play.starts_with("HTTP/1.1 400")) << url << " from " << from << ": " << play;
            EXPECT_EQ(body_of(play), kOwnAddressRefused) << url << " from " << from;
        }
    }

    // The desk's page working against that remote server: neither base is connected to.
    auto remote = ask("desk", get_text("/remote/anon"));
    EXPECT_TRUE(remote.starts_with("HTTP/1.1 502")) << remote;
    EXPECT_NE(body_of(remote).find("Proxy error (primary + fallback)"), std::string::npos) << remote;

    // An address the interface gains while the server runs is refused as well.
    std::unique_ptr<FixedServer> late;
    auto added = network->add_host_address();
    ASSERT_TRUE(added) << added.error();
    network->in_host([&] { late = std::make_unique<FixedServer>(added->c_str(), testing::html_page("OWN-SERVICE")); });
    ASSERT_TRUE(late);
    auto late_reply = ask(public_client, drm_check(fmt::format("http://{}:{}/late", *added, late->port()), visitor));
    EXPECT_TRUE(late_reply.starts_with("HTTP/1.1 400")) << late_reply;

    // The outside page is fetched; the redirect it answers with, to the machine's own address, is
    // refused by the proxy when it connects.
    const std::string outside_page = fmt::format("http://{}:{}/page", network->outside_v4(), outside->port());
    const int outside_before = outside->connections();
    auto anonymous = ask(public_client, drm_check(outside_page));
    EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401"))
        << "the host fetches nothing for an anonymous client: " << anonymous;
    EXPECT_EQ(outside->connections(), outside_before);
    auto fetched = ask(public_client, drm_check(outside_page, visitor));
    EXPECT_TRUE(fetched.starts_with("HTTP/1.1 200")) << fetched;
    auto play = ask("desk", post_json("/api/settings/svp/web/play", util::json{{"url", outside_page}}.dump()));
    ASSERT_TRUE(play.starts_with("HTTP/1.1 200")) << play;
    const auto id = util::json::parse(body_of(play))["download_id"].get<std::string>();
    std::string status;
    for (int i = 0; i < 150; ++i) {
        status = body_of(ask("desk", get_text("/api/settings/svp/web/status/" + id)));
        if (status.find("\"downloading\"") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(status.find("\"downloading\""), std::string::npos) << status;

    EXPECT_GE(outside->connections(), 2) << "the outside host was fetched for the check and the download";
    EXPECT_EQ(own_v4->connections(), 0);
    EXPECT_EQ(own_v6->connections(), 0);
    EXPECT_EQ(late->connections(), 0);
    std::ifstream notes(tools / "fetched");
    const std::string noted(std::istreambuf_iterator<char>(notes), {});
    EXPECT_EQ(noted.find("OWN-SERVICE"), std::string::npos) << noted;
    EXPECT_EQ(noted.find("fetched"), std::string::npos) << "the redirect to the machine was followed: " << noted;
}

// The stand-in's notes of what it fetched.
std::string fetched_notes(const std::filesystem::path& tools) {
    std::ifstream notes(tools / "fetched");
    return std::string(std::istreambuf_iterator<char>(notes), {});
}

TEST(OwnAddresses, NoFetchReachesAPrefixRoutedToTheMachineItself) {
    auto network = testing::PublicHostNetwork::create();
    if (!network) {
        if (testing::namespaces_required()) FAIL() << "no network namespace: " << network.error();
        GTEST_SKIP() << "no network namespace: " << network.error();
    }
    auto routed = network->add_local_route();
    ASSERT_TRUE(routed) << routed.error();
    const auto& [routed_v4, routed_v6] = *routed;
    testing::TempDir dir;
    const auto tools = dir.path() / "tools";
    const auto data = dir.path() / "library";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(data);
    const auto stand_in = testing::write_yt_dlp_stand_in(tools, kFetchingStandIn);

    // A service of the machine on an address of the routed prefix, and an outside page that sends
    // whoever fetches it there.
    std::unique_ptr<FixedServer> own, outside;
    network->in_host(
        [&] { own = std::make_unique<FixedServer>(routed_v4.c_str(), testing::html_page("OWN-SERVICE")); });
    ASSERT_TRUE(own);
    const std::string own_page = fmt::format("http://{}:{}/anon", routed_v4, own->port());
    network->in_outside([&] {
        outside = std::make_unique<FixedServer>(
            network->outside_v4().c_str(),
            fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        own_page));
    });
    ASSERT_TRUE(outside);

    testing::ServerProcess server(data, {{"MIRROWDALE_TEST_YT_DLP", stand_in.string()}}, network->host_launcher());
    auto ask = [&](std::string request) {
        request.replace(request.find("HOST"), 4, "127.0.0.1");
        return network->exchange_in_host("127.0.0.1", server.port(), request);
    };

    // Asked for directly, the prefix is refused by the desk's own check before yt-dlp runs.
    for (const auto& url : {own_page, fmt::format("http://[{}]:{}/anon", routed_v6, own->port())}) {
        auto reply = ask(drm_check(url));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << url << ": " << reply;
        EXPECT_EQ(body_of(reply), kOwnAddressRefused) << url;
        auto play = ask(post_json("/api/settings/svp/web/play", util::json{{"url", url}}.dump()));
        EXPECT_TRUE(play.starts_with("HTTP/1.1 400")) << url << ": " << play;
    }
    // Reached through a redirect of an outside page, the proxy refuses it.
    const std::string outside_page = fmt::format("http://{}:{}/page", network->outside_v4(), outside->port());
    auto checked = ask(drm_check(outside_page));
    EXPECT_TRUE(checked.starts_with("HTTP/1.1 200")) << checked;
    EXPECT_GE(outside->connections(), 1);

    // A proxy whose check took the address for a public one still drops the connection: its two
    // ends have the same address.
    std::unique_ptr<services::web_download::OutsideProxy> proxy;
    network->in_host([&] {
        services::web_download::OutsideProxyOptions options;
        const auto address = boost::asio::ip::make_address(routed_v4);
        options.check = [address](std::string_view) {
            return std::expected<std::vector<boost::asio::ip::address>, std::string>(std::vector{address});
        };
        auto started = services::web_download::OutsideProxy::start(std::move(options));
        if (started) proxy = std::move(*started);
    });
    ASSERT_TRUE(proxy);
    for (const auto& through : {fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", own_page),
                                fmt::format("CONNECT {}:{} HTTP/1.1\r\n\r\n", routed_v4, own->port())}) {
        auto reply = network->exchange_in_host("127.0.0.1", proxy->port(), through);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 502")) << through << " → " << reply;
    }

    EXPECT_EQ(own->connections(), 0);
    const auto noted = fetched_notes(tools);
    EXPECT_EQ(noted.find("OWN-SERVICE"), std::string::npos) << noted;
    EXPECT_EQ(noted.find("fetched"), std::string::npos) << "the redirect to the machine was followed: " << noted;
}

}  // namespace
}  // namespace mirrowdale::routes::svp_web
