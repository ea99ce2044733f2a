// The seams a state carries (the add-on operations, the transcode service, the SVP graph source)
// belong to that state: two real servers in one process, one with stand-ins installed, answer each
// from its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/addon_seam.hpp"
#include "state/svp_graph_source.hpp"
#include "state/transcode_seam.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::state {
namespace {

using mirrowdale::testing::http_call;
using mirrowdale::testing::http_get;
using mirrowdale::testing::RunningServer;
using util::json;

// The status check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. A body that does not parse becomes a null value, so the caller's comparisons
// fail rather than throw.
json get_json(const RunningServer& server, const std::string& target) {
    auto reply = http_get(server.port(), target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return util::parse_json(reply.body).value_or(json());
}

testing::HttpReply post(const RunningServer& server, const std::string& target) {
    return http_call(server.port(), {"POST", target, {{"Content-Type", "application/json"}}, "{}", {}});
}

TEST(TwoServers, AddonOpsInstalledOnOneAreNotSeenByTheOther) {
    RunningServer with_ops;
    RunningServer without;
    // Collects the ids that reach the installed operation, so the test can tell which server's
    // request got there.
    std::vector<std::string> installed;
    AddonOps ops;
    // Reports any id as both installed and running, an answer the server without operations is
    // expected not to give.
    ops.presence = [](std::string_view) { return AddonPresence{true, true}; };
    // The empty braces are the success value of the expected; the error side would carry a
    // message.
    ops.install = [&installed](std::string_view id) -> std::expected<void, std::string> {
        installed.emplace_back(id);
        return {};
    };
    with_ops.state()->addon_seam->install_addon_ops(std::move(ops));

    auto seen = get_json(with_ops, "/api/settings/age-detection/status");
    EXPECT_EQ(seen["installed"], true);
    EXPECT_EQ(seen["running"], true);
    // Asked after the installation on the first server, so operations shared across the process
    // would show up here as true.
    auto unseen = get_json(without, "/api/settings/age-detection/status");
    EXPECT_EQ(unseen["installed"], false);
    EXPECT_EQ(unseen["running"], false);

    EXPECT_EQ(post(with_ops, "/api/settings/cast/install").status, 200u);
    auto refused = post(without, "/api/settings/cast/install");
    // Without operations the install request is refused, with the text of kNoAddonManager in the
    // body.
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find(kNoAddonManager), std::string::npos) << refused.body;
    EXPECT_EQ(installed, std::vector<std::string>{"cast"});
}

TEST(TwoServers, TheTranscodeServiceOfOneIsNotTheOthers) {
    RunningServer with_service;
    RunningServer without;
    int stops = 0;
    TranscodeService service;
    service.stop_all = [&stops] { ++stops; };
    // Any stream id gets a folder, so "s1" counts as known, but "/nowhere" is not expected to hold
    // x.ts. The later lookup therefore passes the stream check and fails on the file.
    service.output_dir = [](std::string_view) { return std::optional<std::filesystem::path>("/nowhere"); };
    with_service.state()->transcode_seam->install_transcode_service(std::move(service));

    // The server without a service is asked first, while the counter is still 0, so a call leaking
    // into the other server's service would be seen. Stopping with no service still answers 200.
    EXPECT_EQ(post(without, "/api/settings/transcode/stop").status, 200u);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(post(with_service, "/api/settings/transcode/stop").status, 200u);
    EXPECT_EQ(stops, 1);
    // Only the server with the service knows the stream; the other has none at all.
    auto known = http_get(with_service.port(), "/api/settings/transcode/stream/s1/x.ts");
    EXPECT_NE(known.body.find("HLS file not found"), std::string::npos) << known.body;
    // The same target gives a different message here, which shows that the lookup ended at the
    // stream and not at the file.
    auto unknown = http_get(without.port(), "/api/settings/transcode/stream/s1/x.ts");
    EXPECT_NE(unknown.body.find("Stream not found"), std::string::npos) << unknown.body;
}

TEST(TwoServers, TheGraphSourceOfOneIsNotTheOthers) {
    RunningServer with_graph;
    RunningServer without;
    // The source is a callable that hands out a snapshot when asked; an empty optional would mean
    // that there is no graph.
    with_graph.state()->svp_graph_seam->install_svp_graph_source([] {
        return std::optional<json>(json{{"kind", "manager_snapshot"}, {"revision", 1}});
    });
    // A session open needs the graph before it looks at the file, which lies in no watched folder.
    const std::string body = R"({"file_path": "/nowhere/clip.mp4"})";
    auto open = [&body](const RunningServer& server) {
        return http_call(server.port(),
                         {"POST", "/api/settings/svp/sessions", {{"Content-Type", "application/json"}}, body, {}});
    };
    // A 403 is the wanted result: the request got beyond the graph check and was turned down for
    // its file path. The same body gives 503 on the server without a graph.
    auto past_the_graph = open(with_graph);
    EXPECT_EQ(past_the_graph.status, 403u) << past_the_graph.body;
    auto refused = open(without);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("No trusted SVP Manager graph is available"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace mirrowdale::state
