// The checking proxy that yt-dlp fetches through: a CONNECT or an absolute request for the
// machine itself is refused, one for a public host is passed on to the address that was checked,
// and the real yt-dlp, sent to a public page that redirects to a page served only on loopback,
// never reaches that page.  127.0.0.2 stands for a public host (the test's own check says so);
// everything else is judged by the real check.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "services/web_download/outside_proxy.hpp"
#include "support/fixed_http_server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "util/outside_url.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::web_download {
namespace {

namespace asio = boost::asio;
using testing::FixedServer;
using testing::html_page;

std::string redirect_to(std::uint16_t port) {
    return fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/secret\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        port);
}

std::unique_ptr<OutsideProxy> test_proxy() {
    OutsideProxyOptions options;
    options.check = [](std::string_view host) -> std::expected<std::vector<asio::ip::address>, std::string> {
        // "pinned.test" resolves nowhere: reaching it shows the proxy connects to what the check
        // answered, never to a name looked up again.
        if (host == "127.0.0.2" || host == "pinned.test") return std::vector{asio::ip::make_address("127.0.0.2")};
        return util::check_outside_host(host);
    };
    auto proxy = OutsideProxy::start(std::move(options));
    if (!proxy) ADD_FAILURE() << proxy.error();
    return std::move(*proxy);
}

TEST(OutsideProxy, RefusesTheMachineItselfAndPassesPublicHostsOn) {
    FixedServer secret("127.0.0.1", html_page("INTERNAL-SECRET-TITLE-42"));
    FixedServer outside("127.0.0.2", html_page("Outside"));
    auto proxy = test_proxy();
    const std::vector<std::string> refused = {
        fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", secret.port()),
        fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", secret.port()),
        fmt::format("CONNECT 0:{} HTTP/1.1\r\n\r\n", secret.port()),
        fmt::format("CONNECT [::ffff:127.0.0.1]:{} HTTP/1.1\r\n\r\n", secret.port()),
        fmt::format("GET http://127.1:{}/page HTTP/1.1\r\nHost: x\r\n\r\n", secret.port()),
        fmt::format("GET http://2130706433:{}/page HTTP/1.1\r\n\r\n", secret.port()),
        fmt::format("GET /page HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", secret.port()),
        fmt::format("GET ftp://127.0.0.2:{}/page HTTP/1.1\r\n\r\n", outside.port()),
    };
    for (const auto& ask : refused) {
        auto reply = testing::raw_exchange(proxy->port(), ask);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << ask << " → " << reply;
    }
    EXPECT_EQ(secret.connections(), 0);

    auto plain = testing::raw_exchange(
        proxy->port(), fmt::format("GET http://127.0.0.2:{}/page HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", outside.port()));
    EXPECT_NE(plain.find("<title>Outside</title>"), std::string::npos) << plain;
    auto tunnel = testing::raw_exchange(
        proxy->port(),
        fmt::format("CONNECT 127.0.0.2:{} HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", outside.port()));
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK")) << tunnel;
    auto pinned = testing::raw_exchange(
        proxy->port(),
        fmt::format("GET http://pinned.test:{}/page HTTP/1.1\r\nHost: pinned.test\r\n\r\n", outside.port()));
    EXPECT_NE(pinned.find("<title>Outside</title>"), std::string::npos) << pinned;
    EXPECT_EQ(outside.connections(), 3);
}

// yt-dlp as installed, run the way the web routes run it.
util::RunResult run_yt_dlp(const std::vector<std::string>& extra, const std::string& url) {
    util::RunOptions options;
    options.spawn.argv = {"yt-dlp", "--ignore-config", "--dump-json", "--no-playlist", "--no-cache-dir"};
    options.spawn.argv.insert(options.spawn.argv.end(), extra.begin(), extra.end());
    options.spawn.argv.insert(options.spawn.argv.end(), {"--", url});
    options.spawn.env_remove = {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    options.timeout = std::chrono::seconds(60);
    auto ran = util::run(options);
    if (!ran) ADD_FAILURE() << ran.error();
    return ran ? std::move(*ran) : util::RunResult{};
}

TEST(OutsideProxy, YtDlpFollowingARedirectToLoopbackReachesNothing) {
    util::RunOptions version;
    version.spawn.argv = {"yt-dlp", "--version"};
    version.timeout = std::chrono::seconds(30);
    if (auto ran = util::run(version); !ran || !ran->success()) GTEST_SKIP() << "yt-dlp is not installed";

    FixedServer secret("127.0.0.1", html_page("INTERNAL-SECRET-TITLE-42"));
    FixedServer outside("127.0.0.2", redirect_to(secret.port()));
    const std::string url = fmt::format("http://127.0.0.2:{}/page", outside.port());

    // Unguarded, the redirect takes yt-dlp to the loopback page: the fault the proxy closes.
    auto unguarded = run_yt_dlp({}, url);
    EXPECT_GE(secret.connections(), 1) << unguarded.err;
    const int before = secret.connections();

    auto proxy = test_proxy();
    auto guarded = run_yt_dlp({"--proxy", proxy->url(), "--downloader", "native"}, url);
    EXPECT_FALSE(guarded.status.success());
    EXPECT_EQ(guarded.out.find("INTERNAL-SECRET"), std::string::npos) << guarded.out;
    EXPECT_GE(outside.connections(), 2) << "the public page was fetched through the proxy: " << guarded.err;
    EXPECT_EQ(secret.connections(), before) << guarded.err;
}

}  // namespace
}  // namespace mirrowdale::services::web_download
