// The direct-file route through the real server on a loopback port: the registered file with its
// byte ranges, and the answer for tokens that are no longer current.

#include <gtest/gtest.h>

#include <fstream>

#include "direct_file/tokens.hpp"
#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::testing {
namespace {

std::string registered(state::AppState& state, const std::filesystem::path& file) {
    return state->direct_files->register_path(file.string());
}

TEST(DirectFileRoute, ServesTheCurrentFileWithRanges) {
    RunningServer server;
    TempDir media("mirrowdale-direct");
    const std::string bytes = "0123456789abcdef";
    std::ofstream(media / "clip.MKV", std::ios::binary) << bytes;
    auto token = registered(server.state(), media / "clip.MKV");

    auto whole = http_get(server.port(), "/api/direct-files/" + token);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("content-type"), "video/x-matroska");

    auto part = http_get(server.port(), "/api/direct-files/" + token, {{"Range", "bytes=4-9"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, "456789");
    EXPECT_EQ(part.header("content-range"), "bytes 4-9/16");

    auto head = http_call(server.port(), make_call("HEAD", "/api/direct-files/" + token));
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());

    // Opening another file makes the first link answer "no longer available".
    std::ofstream(media / "other.bin", std::ios::binary) << "zz";
    auto other = registered(server.state(), media / "other.bin");
    auto gone = http_get(server.port(), "/api/direct-files/" + token);
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(util::parse_json(gone.body)->at("detail"), "Direct media file is no longer available");
    auto octets = http_get(server.port(), "/api/direct-files/" + other);
    EXPECT_EQ(octets.status, 200u);
    EXPECT_EQ(octets.header("content-type"), "application/octet-stream");

    // A registered file that vanished gets the file service's own not-found answer.
    std::filesystem::remove(media / "other.bin");
    EXPECT_EQ(http_get(server.port(), "/api/direct-files/" + other).status, 404u);
}

TEST(DirectFileRoute, OnlyTheHostsOwnClientsReachIt) {
    ApiHarness api;
    TempDir media("mirrowdale-direct");
    std::ofstream(media / "a.png", std::ios::binary) << "png";
    auto token = registered(api.state(), media / "a.png");
    EXPECT_EQ(api.send({"GET", "/api/direct-files/" + token, "127.0.0.1", {}, {}}).status, 200u);
    EXPECT_EQ(api.send({"GET", "/api/direct-files/" + token, "192.168.1.20", {}, {}}).status, 403u);
}

}  // namespace
}  // namespace mirrowdale::testing
