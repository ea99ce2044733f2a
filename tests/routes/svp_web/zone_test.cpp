// The web-address routes as a client on the local network meets them: a real server listening
// on every interface, a client in a network namespace of the test's own, and the real yt-dlp.
// A page served only on the machine's loopback, asked for under the address 0.0.0.0, is not
// fetched; neither the check nor a download's status answers without a token.

#include <gtest/gtest.h>

#include "routes/svp_web/yt_dlp.hpp"
#include "support/client_namespace.hpp"
#include "support/fixed_http_server.hpp"
#include "support/http_client.hpp"
#include "support/net_tools.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::svp_web {
namespace {

bool real_yt_dlp() {
    util::RunOptions version;
    version.spawn.argv = {"yt-dlp", "--version"};
    version.timeout = std::chrono::seconds(30);
    auto ran = util::run(version);
    return ran && ran->success();
}

std::string get(const std::string& target, const std::string& token = {}) {
    const std::string credential = token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
    return fmt::format("GET {} HTTP/1.1\r\nHost: desk\r\n{}Connection: close\r\n\r\n", target, credential);
}

std::string desk_post_json(const std::string& target, const std::string& body, const std::string& host = "desk") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        target, host, body.size(), body);
}

std::string reply_body(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST(WebAddressZones, ALocalNetworkClientCannotMakeTheServerFetchItself) {
    if (!real_yt_dlp()) GTEST_SKIP() << "yt-dlp is not installed";
    auto space = testing::ClientNamespace::create(1);
    if (!space) {
        if (testing::namespaces_required()) FAIL() << "no network namespace: " << space.error();
        GTEST_SKIP() << "no network namespace: " << space.error();
    }
    testing::FixedServer secret("127.0.0.1", testing::html_page("INTERNAL-SECRET-TITLE-42"));
    testing::RunningServer::Setup setup;
    setup.local_network = true;
    testing::RunningServer server(std::move(setup));
    const std::string& client = space->client_addresses().front();
    // A reader of the local network, signed in there: the check fetches for no client off the host
    // without a token.
    const std::string reader = R"({"username":"reader","password":"Sunflower7"})";
    auto made = testing::raw_exchange(server.port(), desk_post_json("/api/users", reader, "127.0.0.1"),
                                      std::chrono::seconds(60));
    ASSERT_TRUE(made.starts_with("HTTP/1.1 200")) << made;
    auto login = space->exchange_from(
        client, server.port(), desk_post_json("/api/users/login", R"({"username":"reader","password":"Sunflower7"})"));
    ASSERT_TRUE(login.starts_with("HTTP/1.1 200")) << login;
    const auto token = util::json::parse(reply_body(login))["token"].get<std::string>();

    for (const std::string host : {"0.0.0.0", "0", "127.1", "localhost"}) {
        const auto target =
            fmt::format("/api/settings/svp/web/drm-check?url=http%3A%2F%2F{}%3A{}%2Fpage", host, secret.port());
        auto anonymous = space->exchange_from(client, server.port(), get(target));
        EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << host << ": " << anonymous;
        auto reply = space->exchange_from(client, server.port(), get(target, token));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << host << ": " << reply;
        EXPECT_NE(reply.find(R"({"detail":"This address cannot be fetched"})"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("INTERNAL-SECRET"), std::string::npos) << reply;
    }
    EXPECT_EQ(secret.connections(), 0);

    auto status = space->exchange_from(client, server.port(), get("/api/settings/svp/web/status/any-id"));
    EXPECT_TRUE(status.starts_with("HTTP/1.1 401")) << status;
    auto media = space->exchange_from(client, server.port(), get("/api/settings/svp/web/media/any-id"));
    EXPECT_TRUE(media.starts_with("HTTP/1.1 401")) << media;
}

}  // namespace
}  // namespace mirrowdale::routes::svp_web
