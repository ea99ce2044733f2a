// The interpolation add-on's proxy routes against a stand-in add-on on loopback that records
// every request: the transition gate, the settings merged into a start, the trusted graph and
// the watched-directory check of a session open, and the session pass-through.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "state/addon_seam.hpp"
#include "state/svp_graph_source.hpp"
#include "state/svp_transition_gate.hpp"
#include "state/transcode_seam.hpp"
#include "support/api_harness.hpp"
#include "support/svp_addon_stub.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::settings {
namespace {

namespace fs = std::filesystem;
using state::SvpTransitionGate;
using testing::body_json;
using testing::body_text;
using util::json;

// Checks the ticket gate on its own, then drives the SVP routes against a stub process. A test
// puts canned answers in answers.json, sends requests through the app, and reads requests.log to
// see what was forwarded. The installed operations read the fixture's running, start_works, base
// and graph members at call time, so a test changes the add-on's state by assigning to them. The
// log covers the whole test, so its counts are cumulative, and an unchanged count shows that a
// request was handled without the add-on.
TEST(SvpTransitionGate, RefusesOlderClientIdsAndNumbersAdmissions) {
    SvpTransitionGate gate;
    EXPECT_EQ(gate.admit(5), 1u);
    // The gate remembers the highest client id, here 5, and answers a lower one with an empty
    // optional.
    EXPECT_EQ(gate.admit(3), std::nullopt);
    EXPECT_EQ(gate.current(), 1u);  // a refusal advances nothing
    EXPECT_EQ(gate.admit(5), 2u);   // an equal id is admitted
    // A caller without an id is not compared with anything and still takes the next ticket. The
    // remembered id stays, as 4 is refused right after.
    EXPECT_EQ(gate.admit(std::nullopt), 3u);
    EXPECT_EQ(gate.admit(4), std::nullopt);
    // The largest 64-bit id is accepted. Its ticket is 4 because tickets count admissions, and
    // neither of the two refusals used one up.
    EXPECT_EQ(gate.admit(~std::uint64_t{0}), 4u);
}

class SvpRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(watched());
        fs::create_directories(media.path() / "outside");
        std::ofstream(watched() / "clip.mp4") << "video";
        // This file really exists, so a refusal of it comes from its location and not from a
        // missing file.
        std::ofstream(media.path() / "outside" / "other.mp4") << "video";
        h.exec(fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", watched().string()));
        // An empty answer table is on disk before the stub starts.
        answers = json::object();
        write_answers();
        auto started = mirrowdale::testing::start_svp_addon_stub(stub_dir.path());
        // Stored before the assertion: a fatal failure leaves SetUp early, but googletest still
        // calls TearDown, which needs the handle to kill the process.
        stub.emplace(std::move(started.child));
        ASSERT_FALSE(started.port.empty()) << "the stand-in add-on did not start";
        // Ends in a slash, yet the tests expect targets such as /svp/sessions, so joining base and
        // path must not double it.
        base = "http://127.0.0.1:" + started.port + "/";
        state::AddonOps ops;
        ops.presence = [this](std::string_view) { return state::AddonPresence{true, running}; };
        // A stopped add-on has no address, which is how the routes see that there is nothing to
        // talk to.
        ops.base_url = [this](std::string_view) -> std::optional<std::string> {
            if (!running) return std::nullopt;
            return base;
        };
        // Counts the attempt before deciding its outcome, so failed starts count too. Success sets
        // running, after which base_url yields an address. The error text is what StartRefusals
        // expects back as the detail.
        ops.start = [this](std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
            ++starts;
            if (!start_works) co_return std::unexpected("Addon 'svp' failed to become healthy within 30s");
            running = true;
            co_return std::expected<void, std::string>{};
        };
        h.state()->addon_seam->install_addon_ops(std::move(ops));
        // Captures the fixture, not the value, so a test can set graph later without installing
        // the source again. An empty optional means no graph has been captured.
        h.state()->svp_graph_seam->install_svp_graph_source([this] { return graph; });
    }
    void TearDown() override {
        // The optional is empty if setup ended before the stub was spawned. Killing the group also
        // reaches processes the stub started within it.
        if (stub) stub->kill_group();
    }

    fs::path watched() const { return media.path() / "watched"; }
    std::string clip() const { return (watched() / "clip.mp4").string(); }
    // Rewrites the whole table. The temporary stream closes at the end of the statement, so the
    // file is complete before the next request goes out.
    void write_answers() { std::ofstream(stub_dir.path() / "answers.json") << answers.dump(); }
    // Answers add up over a test; setting the same path again replaces its earlier answer.
    void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
        answers[path] = json{{"status", status}, {"body", std::move(body)}, {"content_type", std::move(type)}};
        write_answers();
    }
    // Reads the log afresh on each call, one JSON object per line in file order, so index 0 is the
    // first request of the test.
    std::vector<json> requests() {
        std::vector<json> out;
        std::ifstream in(stub_dir.path() / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(util::parse_json(line).value());
        return out;
    }
    http::Response send(std::string method, std::string target, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {
                            {"content-type", "application/json"}}) {
        // The default content type is dropped when there is no body, except for POST. A POST that
        // should carry no headers has to pass an empty list itself.
        if (body.empty() && method != "POST") headers.clear();
        return h.send({std::move(method), std::move(target), "127.0.0.1", std::move(headers), std::move(body)});
    }
    http::Response post(std::string target, const json& body) { return h.send_json("POST", std::move(target), body); }

    testing::TempDir media{"mirrowdale-svp-media"};
    testing::TempDir stub_dir{"mirrowdale-svp-stub"};
    testing::ApiHarness h;
    std::optional<util::Child> stub;
    json answers;
    std::string base;
    bool running = true;
    bool start_works = true;
    int starts = 0;
    std::optional<json> graph;
};

TEST_F(SvpRoutes, StartCarriesTheTicketTheStoredSettingsAndTheResolvedFile) {
    // The request below names neither preset nor bitrate, so both must come from these stored
    // settings.
    h.write_settings(R"({"svp": {"preset": "film", "target_bitrate": "8M"}})");
    answer("/svp/play", 200, R"({"success": true, "stream_id": "ab12", "stream_url": "/svp/stream/ab12/stream.m3u8"})");
    const auto before = h.state()->svp_transition_gate->current();
    // Each odd value has a check below: the "." segment must be resolved away, the client's own
    // transition_id must be replaced, and the null shader must survive.
    auto r = post("/api/settings/svp/play",
                  {{"file_path", (watched() / "." / "clip.mp4").string()}, {"transition_id", 99}, {"shader", nullptr}});
    ASSERT_EQ(r.status, 200u) << body_text(r);
    // The add-on's own path is rewritten under /api/settings so that the player comes back through
    // the proxy.
    EXPECT_EQ(body_json(r)["stream_url"], "/api/settings/svp/stream/ab12/stream.m3u8");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    json forwarded = json::parse(sent[0]["body"].get<std::string>());
    // The gate's next ticket overrides the 99 the client sent.
    EXPECT_EQ(forwarded["transition_id"], before + 1);
    EXPECT_EQ(forwarded["file_path"], fs::canonical(clip()).string());
    EXPECT_EQ(forwarded["preset"], "film");
    EXPECT_EQ(forwarded["target_bitrate"], "8M");
    // Neither the request nor the stored settings give a frame rate, so 60 is a default filled in
    // by the route.
    EXPECT_EQ(forwarded["target_fps"], 60);
    EXPECT_TRUE(forwarded["shader"].is_null());  // a value the client sent, null included, stays
    EXPECT_FALSE(forwarded.contains("client_transition_id"));
}

TEST_F(SvpRoutes, SettingsShowTheComponentsTheRunningAddonReports) {
    answer("/health", 200,
           R"({"status":"degraded","ready":false,"vapoursynth_available":false,"vspipe_available":true,)"
           R"("svp_plugins_available":true,"nvenc_available":true,"source_filter_available":true,)"
           R"("lsmas_available":true,"bestsource_available":false,"ffms2_available":false,"nvof_ready":false,)"
           R"("missing":["VapourSynth"]})");
    auto status = body_json(h.send({"GET", "/api/settings/svp"}))["status"];
    // `ready` follows the running add-on; its own verdict stands apart as `healthy`.
    EXPECT_EQ(status, json::parse(R"({"installed":true,"running":true,"ready":true,"healthy":false,)"
                                  R"("missing":["VapourSynth"],)"
                                  R"("vapoursynth_available":false,"vspipe_available":true,)"
                                  R"("svp_plugins_available":true,"nvenc_available":true,)"
                                  R"("source_filter_available":true,"lsmas_available":true,)"
                                  R"("bestsource_available":false,"ffms2_available":false,"nvof_ready":false})"));
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests().back()["target"], "/health");

    // Healthy only when the add-on says so; an unreadable health answer counts as nothing found.
    answer("/health", 200, R"({"ready":true,"vapoursynth_available":true,"missing":"none"})");
    status = body_json(h.send({"GET", "/api/settings/svp"}))["status"];
    EXPECT_EQ(status["healthy"], true);
    // The add-on sent the string "none" where a list belongs, and the route reports an empty list
    // instead.
    EXPECT_EQ(status["missing"], json::array());
    answer("/health", 500, "broken", "text/plain");
    status = body_json(h.send({"GET", "/api/settings/svp"}))["status"];
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["healthy"], false);
    EXPECT_EQ(status["vapoursynth_available"], false);
    EXPECT_EQ(status["running"], true);

    // A stopped add-on is not asked.
    running = false;
    const auto asked = requests().size();
    status = body_json(h.send({"GET", "/api/settings/svp"}))["status"];
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["vspipe_available"], false);
    EXPECT_EQ(requests().size(), asked);
}

TEST_F(SvpRoutes, StartRefusals) {
    // Zero, a negative, a fraction, a string, an explicit null and a number too large for 64 bits.
    // Null is refused although leaving the field out is allowed.
    for (const json& bad : {json(0), json(-1), json(2.5), json("7"), json(nullptr), json(1e30)}) {
        auto r = post("/api/settings/svp/play", {{"file_path", clip()}, {"client_transition_id", bad}});
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(body_json(r)["detail"], "client_transition_id must be a positive integer") << bad;
    }
    EXPECT_EQ(body_json(post("/api/settings/svp/play", json::array()))["detail"], "SVP play request must be an object");
    EXPECT_EQ(post("/api/settings/svp/play", {{"file_path", (media.path() / "outside" / "other.mp4").string()}}).status,
              403u);
    EXPECT_EQ(body_json(post("/api/settings/svp/play", json::object()))["detail"], "file_path is required");
    // Each refusal so far came from the app itself, before anything was forwarded.
    EXPECT_TRUE(requests().empty());

    // Taken relative to the current ticket. If that were 0, high would be 1000 and the late id
    // 999: far above the ticket, yet refused, because client ids are compared with the highest
    // client id and not with tickets.
    const std::uint64_t high = h.state()->svp_transition_gate->current() + 1000;
    ASSERT_EQ(post("/api/settings/svp/play", {{"file_path", clip()}, {"client_transition_id", high}}).status, 200u);
    auto late = post("/api/settings/svp/play", {{"file_path", clip()}, {"client_transition_id", high - 1}});
    EXPECT_EQ(late.status, 503u);
    EXPECT_EQ(body_json(late)["detail"], "SVP start was superseded");
    // Only the first start reached the add-on; the superseded one did not.
    EXPECT_EQ(requests().size(), 1u);

    // With both flags off the route tries to start the add-on, fails, and passes the start error
    // on as the detail.
    running = false;
    start_works = false;
    auto failed = post("/api/settings/svp/play", {{"file_path", clip()}});
    EXPECT_EQ(failed.status, 503u);
    EXPECT_EQ(body_json(failed)["detail"], "Addon 'svp' failed to become healthy within 30s");
}

TEST_F(SvpRoutes, StopOrderAndTheAddonsAnswers) {
    const std::uint64_t high = h.state()->svp_transition_gate->current() + 5000;
    ASSERT_EQ(post("/api/settings/svp/play", {{"file_path", clip()}, {"client_transition_id", high}}).status, 200u);
    // An outdated stop gets a message saying the cleanup is already done, whereas an outdated
    // start gets a 503. The unchanged log count below shows it was not forwarded.
    EXPECT_EQ(body_json(post("/api/settings/svp/stop", {{"client_transition_id", high - 1}}))["message"],
              "A newer SVP transition already completed this cleanup");
    EXPECT_EQ(requests().size(), 1u);

    // Read before the two stops, because each of them takes a ticket and the first must get
    // exactly this one.
    auto ticket = h.state()->svp_transition_gate->current() + 1;
    EXPECT_EQ(send("POST", "/api/settings/svp/stop", "", {}).status, 200u);
    // A stop accepts a missing body and even a JSON array, unlike a start, which insists on an
    // object.
    EXPECT_EQ(send("POST", "/api/settings/svp/stop", "[1]").status, 200u);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // Index 0 is the start, so index 1 is the first stop. Comparing the whole body shows that the
    // ticket is all it carries.
    EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), (json{{"transition_id", ticket}}));

    // A 409 means that something newer has taken over, so the route reports success and uses the
    // add-on's detail as the message.
    answer("/svp/stop", 409, R"({"detail": "SVP stop was superseded"})");
    auto superseded = send("POST", "/api/settings/svp/stop", "", {});
    EXPECT_EQ(superseded.status, 200u);
    EXPECT_EQ(body_json(superseded), (json{{"success", true}, {"message", "SVP stop was superseded"}}));
    // The body is valid JSON; the content type alone causes the refusal.
    EXPECT_EQ(send("POST", "/api/settings/svp/stop", "{}", {{"content-type", "text/plain"}}).status, 415u);

    running = false;
    EXPECT_EQ(body_json(send("POST", "/api/settings/svp/stop", "", {}))["message"],
              "SVP addon is not running; nothing to stop");
    // Stopping must not launch an add-on that is down just to stop it.
    EXPECT_EQ(starts, 0);
}

TEST_F(SvpRoutes, StreamFilesPassThroughWithSafeHeaders) {
    answer("/svp/stream/ab12/stream.m3u8", 200, "#EXTM3U\n", "application/vnd.apple.mpegurl");
    auto r = send("GET", "/api/settings/svp/stream/ab12/stream.m3u8");
    ASSERT_EQ(r.status, 200u) << body_text(r);
    EXPECT_EQ(body_text(r), "#EXTM3U\n");
    EXPECT_EQ(r.headers.get("content-type"), "application/vnd.apple.mpegurl");
    // The canned answer sets only a status, a body and a content type, so the cache and
    // cross-origin headers are checked separately from it.
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
    // The last two bytes are a non-ASCII character in UTF-8. Such a content type is replaced with
    // the generic binary one, while the 404 status is kept.
    answer("/svp/stream/ab12/odd.ts", 404, R"({"detail": "File not found"})", "text/plain; name=\xc3\xa9");
    auto odd = send("GET", "/api/settings/svp/stream/ab12/odd.ts");
    EXPECT_EQ(odd.status, 404u);
    EXPECT_EQ(odd.headers.get("content-type"), "application/octet-stream");

    running = false;
    auto stopped = send("GET", "/api/settings/svp/stream/ab12/stream.m3u8");
    EXPECT_EQ(stopped.status, 503u);
    EXPECT_EQ(body_json(stopped)["detail"], "Addon 'svp' is not running");
    // A request for a stream file does not start a stopped add-on, in contrast to the session
    // routes.
    EXPECT_EQ(starts, 0);
}

TEST_F(SvpRoutes, SessionOpenUsesOnlyTheCapturedGraph) {
    const json open{{"protocol_version", 1}, {"generation", 1}, {"file_path", clip()}};
    json with_graph = open;
    // A client may not choose the graph, even when the rest of the request is valid.
    with_graph["graph"] = {{"kind", "manager_snapshot"}};
    EXPECT_EQ(body_json(post("/api/settings/svp/sessions", with_graph))["detail"],
              "SVP graph selection is owned by the desktop Manager bridge");
    EXPECT_EQ(body_json(post("/api/settings/svp/sessions", {{"generation", 1}}))["detail"], "file_path is required");
    // The request is well formed, but graph is still empty at this point, which gives a 503.
    auto none = post("/api/settings/svp/sessions", open);
    EXPECT_EQ(none.status, 503u);
    EXPECT_EQ(body_json(none)["detail"], "No trusted SVP Manager graph is available");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // JSON parser's own wording open.
    EXPECT_EQ(body_json(send("POST", "/api/settings/svp/sessions", "{"))["detail"].get<std::string>().rfind(
                  "Invalid session request: ", 0),
              0u);

    // Set before the outside file is tried, so the 403 below cannot be confused with the 503 for a
    // missing graph.
    graph = json{{"kind", "manager_snapshot"},
                 {"revision", 3},
                 {"snapshot_path", "/tmp/s/rev-3.vpy"},
                 {"snapshot_sha256", std::string(64, 'a')}};
    json outside = open;
    outside["file_path"] = (media.path() / "outside" / "other.mp4").string();
    EXPECT_EQ(post("/api/settings/svp/sessions", outside).status, 403u);
    EXPECT_TRUE(requests().empty());

    answer("/svp/sessions", 200, R"({"protocol_version":1,"session_id":"abc","generation":1,"state":"running"})");
    auto r = post("/api/settings/svp/sessions?x=1", open);
    ASSERT_EQ(r.status, 200u) << body_text(r);
    EXPECT_EQ(body_json(r)["session_id"], "abc");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, must-revalidate");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The query string is carried over to the add-on unchanged.
    EXPECT_EQ(sent[0]["target"], "/svp/sessions?x=1");
    json forwarded = json::parse(sent[0]["body"].get<std::string>());
    // The client sent no graph; the captured one is inserted whole.
    EXPECT_EQ(forwarded["graph"], *graph);
    EXPECT_EQ(forwarded["generation"], 1);
    EXPECT_EQ(forwarded["file_path"], fs::canonical(clip()).string());
}

TEST_F(SvpRoutes, SessionPassThroughStaysInsideTheSessionRoutes) {
    // start_works is still true, so the first request below can bring the add-on up and the later
    // ones find it running.
    running = false;
    answer("/svp/sessions/abc/events", 200, R"({"events":[]})");
    ASSERT_EQ(send("GET", "/api/settings/svp/sessions/abc/events?after=4&limit=10").status, 200u);
    EXPECT_EQ(starts, 1);  // the session routes start the add-on when it is not running
    EXPECT_EQ(send("GET", "/api/settings/svp/sessions").status, 200u);
    // With a body present, send keeps the JSON content type for a DELETE, which is checked below.
    EXPECT_EQ(send("DELETE", "/api/settings/svp/sessions/abc/segments", R"({"generation":1})").status, 200u);
    EXPECT_EQ(send("DELETE", "/api/settings/svp/sessions/abc?expected_generation=1").status, 200u);
    // The escapes stand for ? and #. They must stay encoded on the way through, or the rest of the
    // id would be read as a query or a fragment.
    EXPECT_EQ(send("GET", "/api/settings/svp/sessions/a%3Fb%23c").status, 200u);
    // A parent segment, a single dot, an encoded parent segment and an empty segment. Either a 400
    // or a 404 will do, as long as nothing is forwarded.
    for (auto bad : {"/api/settings/svp/sessions/abc/../../play", "/api/settings/svp/sessions/./x",
                     "/api/settings/svp/sessions/abc/%2E%2E/stop", "/api/settings/svp/sessions/abc//x"}) {
        auto r = send("POST", bad, "{}");
        EXPECT_TRUE(r.status == 400u || r.status == 404u) << bad << " " << r.status;
    }
    auto sent = requests();
    // Five good requests were sent, so this count also proves that none of the four bad paths got
    // through.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["target"], "/svp/sessions/abc/events?after=4&limit=10");
    // send dropped the header for the GET without a body, and the proxy must not add one of its
    // own.
    EXPECT_TRUE(sent[0]["content_type"].is_null());
    EXPECT_EQ(sent[1]["method"], "GET");
    EXPECT_EQ(sent[1]["target"], "/svp/sessions");
    EXPECT_EQ(sent[2]["method"], "DELETE");
    EXPECT_EQ(sent[2]["content_type"], "application/json");
    EXPECT_EQ(sent[2]["body"], R"({"generation":1})");
    EXPECT_EQ(sent[3]["target"], "/svp/sessions/abc?expected_generation=1");
    EXPECT_EQ(sent[4]["target"], "/svp/sessions/a%3Fb%23c");
    for (const auto& request : sent) EXPECT_TRUE(request["target"].get<std::string>().starts_with("/svp/sessions"));
}

TEST_F(SvpRoutes, OpticalFlowStopEndsTheTranscodeStreams) {
    int stopped = 0;
    state::TranscodeService service;
    // Counts calls through a reference to the local, so the expectation below sees exactly how
    // often the route asked for a stop.
    service.stop_all = [&] { ++stopped; };
    h.state()->transcode_seam->install_transcode_service(std::move(service));
    auto r = send("POST", "/api/settings/optical-flow/stop", "", {});
    EXPECT_EQ(body_json(r), (json{{"success", true}, {"message", "All interpolated streams stopped"}}));
    EXPECT_EQ(stopped, 1);
    // This route acts on the app's own transcode service, so the add-on hears nothing even though
    // it is running.
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace mirrowdale::routes::settings
