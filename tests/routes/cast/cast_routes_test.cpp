// The cast routes against a fake cast add-on on loopback (tests/support/fake_cast_addon.py): two
// scripted devices that fetch what they are told to play, as a device on the network would.  The
// real server serves the cast media; real ffmpeg makes the clips and the Chromecast transcode; a
// stand-in SVP add-on (tests/data/svp/addon_stub.py) makes the interpolated streams.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "routes/cast/direct_play.hpp"
#include "routes/cast/svp_cast.hpp"
#include "services/cast/cast_state.hpp"
#include "services/transcode/manager.hpp"
#include "state/addon_seam.hpp"
#include "state/svp_transition_gate.hpp"
#include "support/api_harness.hpp"
#include "support/event_stream_reader.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "support/svp_addon_stub.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::cast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json;

using mirrowdale::testing::free_port;

constexpr std::string_view kToken = "cast-test-token";

// The fake add-on, started with an access token it insists on.
class FakeCastAddon {
public:
    // Picks a free port, starts the script on it and returns once the script answers, so a test
    // can use the add-on at once. It throws if the process cannot be spawned or does not answer in
    // time.
    FakeCastAddon() : port_(free_port()) {
        util::SpawnOptions spawn;
        spawn.argv = {"/usr/bin/python3", MIRROWDALE_SOURCE_DIR "/tests/support/fake_cast_addon.py", "--port",
                      std::to_string(port_)};
        // The same token goes into the header set up by connect_addon; the script compares the two
        // and logs the result as token_ok.
        spawn.env_set.emplace_back("MIRROWDALE_ADDON_TOKEN", std::string(kToken));
        spawn.own_process_group = true;
        auto child = util::spawn(spawn);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        // Up to 200 tries with 25 ms between them, so about 5 seconds plus the time the requests
        // take. A refused connection arrives as an exception and just means another try.
        for (int i = 0; i < 200; ++i) {
            try {
                if (testing::http_get(port_, "/_fake/log").status == 200) return;
            } catch (const std::exception&) {
                // not listening yet
            }
            std::this_thread::sleep_for(25ms);
        }
        throw std::runtime_error("fake cast add-on did not start");
    }
    std::uint16_t port() const { return port_; }
    // Fetched anew on each call. The result is a snapshot, so a test that plays again has to ask
    // again.
    json log() const { return json::parse(testing::http_get(port_, "/_fake/log").body); }
    // Drops the reply, so a scripting command that failed shows up only in the expectations that
    // depend on it.
    void post(std::string path, const json& body = json::object()) {
        testing::http_call(
            port_, testing::make_call("POST", std::move(path), {{"content-type", "application/json"}}, body.dump()));
    }

private:
    std::uint16_t port_;
    std::optional<util::Child> child_;
};

// Encodes six seconds of a 25 fps test pattern with a sine tone. Callers choose the codecs, and
// can add -an to drop the sound or -t 1 to cut the clip to one second. The ASSERT at the end
// leaves this helper, not the calling test.
void make_clip(const fs::path& out, std::vector<std::string> codec_args) {
    util::RunOptions options;
    options.spawn.argv = {"ffmpeg", "-v",    "error", "-y",
                          "-f",     "lavfi", "-i",    "testsrc=size=320x240:rate=25:duration=6",
                          "-f",     "lavfi", "-i",    "sine=frequency=440:duration=6"};
    // ffmpeg applies options to the file that follows them, so the codec arguments must stand
    // after both inputs and before the output path.
    options.spawn.argv.insert(options.spawn.argv.end(), codec_args.begin(), codec_args.end());
    options.spawn.argv.push_back(out.string());
    options.timeout = 120s;
    auto ran = util::run(options);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

// Throws on a body that is not JSON, which GoogleTest reports as a failure of the test.
json body_json(const testing::HttpReply& reply) { return json::parse(reply.body); }

// GoogleTest builds a new fixture for each test, so the server, its cast state and the media
// folder are not carried from one test to the next.
class CastRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(watched());
        auto conn = server.state()->library_pool->get();
        ASSERT_TRUE(conn);
        // Registers the folder as watched; without the row a play is refused with 403. The id 1 is
        // the directory_id that play sends.
        ASSERT_TRUE(conn->get().exec(
            fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", watched().string())));
        // Media URLs are built on this address. Loopback lets the fake device reach the server
        // whatever network the machine is on.
        cast().set_lan_address_finder([] { return std::optional<std::string>("127.0.0.1"); });
    }
    // The stop comes first, while the locator still leads to the add-on. Tests that never
    // connected one can run this too, since stop also answers without an add-on.
    void TearDown() override {
        post("/api/cast/stop");
        cast().set_addon_locator({});
        cast().set_lan_address_finder({});
    }

    // Starts the add-on and tells the server where it is. Until then the server treats the add-on
    // as not running. The port is captured by value, so the locator holds no reference into the
    // fixture.
    void connect_addon() {
        addon.emplace();
        cast().set_addon_locator([port = addon->port()] {
            return std::optional<services::cast::CastAddonEndpoint>(
                {fmt::format("http://127.0.0.1:{}", port), {{"x-mirrowdale-addon-token", std::string(kToken)}}});
        });
    }
    fs::path watched() const { return media.path() / "videos"; }
    testing::HttpReply post(std::string path, const json& body = json::object()) {
        return testing::http_call(
            server.port(),
            testing::make_call("POST", std::move(path), {{"content-type", "application/json"}}, body.dump()));
    }
    // The image id ends up in the title the device shows, so the default gives "Mirrowdale #7".
    testing::HttpReply play(std::string device, const fs::path& file, std::int64_t image_id = 7) {
        return post("/api/cast/play",
                    {{"device_id", device}, {"file_path", file.string()}, {"image_id", image_id}, {"directory_id", 1}});
    }
    // Cuts scheme, host and port off a media URL, since http_get takes the port and the path
    // separately. A URL without the cast-media path makes substr throw, which fails the test.
    std::string local_target(const std::string& media_url) {
        return media_url.substr(media_url.find("/api/cast-media/"));
    }
    // Opens a new status stream and takes its first event, which describes the present state. No
    // event or an unreadable one gives a null value, so the comparisons that follow fail without a
    // crash.
    json first_status() {
        testing::EventStreamReader reader(server.port(), "/api/cast/status");
        auto event = reader.next_event();
        return event ? testing::event_json(*event).value_or(json()) : json();
    }

    // Direct access to the runtime inside the server, for checking registered media and the
    // recorded cast without going through a route.
    services::cast::CastRuntime& cast() { return *server.state()->cast; }

    // Members are destroyed in reverse order: the add-on goes first, then the server, and the
    // folder they read from last.
    testing::TempDir media{"mirrowdale-cast"};
    testing::RunningServer server;
    std::optional<FakeCastAddon> addon;
};

TEST_F(CastRoutes, WithTheAddonStoppedOnlyStopAndTheDeviceListAnswer) {
    auto devices = testing::http_get(server.port(), "/api/cast/devices");
    EXPECT_EQ(devices.status, 200u);
    EXPECT_EQ(body_json(devices), (json{{"addon_status", "not_running"}, {"devices", json::array()}}));
    // Each request would also fail for another reason, "Pause" being no valid action and the file
    // not existing. Getting 503 shows that the add-on is looked at first.
    for (auto [path, body] : std::vector<std::pair<std::string, json>>{
             {"/api/cast/devices/refresh", json::object()},
             {"/api/cast/control", {{"action", "Pause"}}},
             {"/api/cast/play",
              {{"device_id", "dlna-bedroom"}, {"file_path", "/no/such/file.mp4"}, {"image_id", 1}}}}) {
        auto reply = post(path, body);
        EXPECT_EQ(reply.status, 503u) << path;
        EXPECT_EQ(body_json(reply)["detail"], "Cast addon is not running") << path;
    }
    // Stopping with nothing playing succeeds, and doing it twice gives the same answer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(body_json(post("/api/cast/stop")), (json{{"status", "idle"}, {"success", true}}));
    auto status = first_status();
    EXPECT_EQ(status["addon_running"], false);
    // The live part comes from the add-on, so it is left out when there is none to ask.
    EXPECT_FALSE(status.contains("live"));
}

TEST_F(CastRoutes, DeviceFetchesTheResolvedFileUntilTheCastStops) {
    connect_addon();
    make_clip(watched() / "clip.final.MP4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    // A shorter clip in another codec, so its size differs from the first clip and shows which
    // file was served.
    make_clip(watched() / "other.mp4", {"-c:v", "mpeg4", "-an", "-t", "1"});
    fs::create_symlink(watched() / "clip.final.MP4", watched() / "link.MP4");
    const auto original_size = fs::file_size(watched() / "clip.final.MP4");

    // The play names the link, not the clip, which separates the name that was asked for from the
    // file it leads to.
    auto started = play("dlna-bedroom", watched() / "link.MP4");
    ASSERT_EQ(started.status, 200u) << started.body;
    const json answer = body_json(started);
    const std::string url = answer["media_url"];
    EXPECT_EQ(answer["status"], "casting");
    // A file handed over as it is gets no duration here; the HLS forms tested further down do
    // report one.
    EXPECT_EQ(answer["duration"], 0.0);
    EXPECT_TRUE(url.starts_with(fmt::format("http://127.0.0.1:{}/api/cast-media/", server.port()))) << url;
    EXPECT_TRUE(url.ends_with("/file/media.MP4")) << url;

    // The device got the first bytes, and the add-on every call with its token.
    const json log = addon->log();
    // Exactly one fetch, for a range: status 206 and 100 bytes, not the whole file.
    ASSERT_EQ(log["fetches"].size(), 1u);
    EXPECT_EQ(log["fetches"][0]["status"], 206);
    EXPECT_EQ(log["fetches"][0]["bytes"], 100);
    EXPECT_EQ(log["fetches"][0]["content_type"], "video/mp4");
    const json& sent = log["requests"].back();
    EXPECT_EQ(sent["path"], "/play");
    // The title uses the requested name, link, and not clip.final, the name of the file behind it.
    EXPECT_EQ(sent["body"]["title"], "Mirrowdale #7 - link");
    EXPECT_EQ(sent["body"]["content_type"], "video/mp4");
    for (const auto& request : log["requests"]) EXPECT_TRUE(request["token_ok"].get<bool>());

    // The link now names another file: the cast still serves the one that was checked.
    fs::remove(watched() / "link.MP4");
    fs::create_symlink(watched() / "other.mp4", watched() / "link.MP4");
    // A query string added to the media URL does not get in the way of finding the entry.
    auto whole = testing::http_get(server.port(), local_target(url) + "?anything");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body.size(), original_size);

    // The status joins two sources: the cast as the server recorded it, and under live what the
    // device reports at that moment.
    auto status = first_status();
    EXPECT_EQ(status["status"], "casting");
    EXPECT_EQ(
        status["active_device"],
        (json{{"id", "dlna-bedroom"}, {"name", "Bedroom TV"}, {"device_type", "dlna"}, {"host", "192.168.1.51"}}));
    EXPECT_EQ(status["current_media"]["image_id"], 7);
    EXPECT_EQ(status["live"]["status"], "playing");

    EXPECT_EQ(body_json(post("/api/cast/stop")), (json{{"status", "idle"}, {"success", true}}));
    // Stopping takes the id out of the registry, so the URL is dead although the file is still on
    // disk.
    auto after = testing::http_get(server.port(), local_target(url));
    EXPECT_EQ(after.status, 404u);
    EXPECT_EQ(body_json(after)["detail"], "Media not found");
    EXPECT_EQ(first_status()["status"], "idle");
}

TEST_F(CastRoutes, AddonRefusalsAreErrorsThatReleaseThePlay) {
    connect_addon();
    make_clip(watched() / "a.mp4", {"-c:v", "mpeg4", "-an", "-t", "1"});
    // Each row pairs what the add-on does with what the caller must see. A 503 passes through with
    // its detail; a plain 500 and an unreadable 200 both become a 500 with a message from the
    // server.
    struct Case {
        std::optional<json> scripted;  // the add-on's next /play answer; none: an unknown device
        unsigned status;
        std::string detail;
    } cases[] = {
        {std::nullopt, 404, "Device not found: dlna-unknown"},
        {json{{"path", "/play"}, {"status", 503}, {"body", "{\"detail\": \"async-upnp-client not installed\"}"}}, 503,
         "async-upnp-client not installed"},
        {json{{"path", "/play"}, {"status", 500}, {"body", "Internal Server Error"}}, 500, "Cast addon answered 500"},
        {json{{"path", "/play"}, {"status", 200}, {"body", "not json"}}, 500, "Invalid JSON from cast addon"},
    };
    for (const auto& c : cases) {
        // The scripted answer is used for the next /play alone, so it has to be set again for each
        // case.
        if (c.scripted) addon->post("/_fake/answer", *c.scripted);
        auto reply = play(c.scripted ? "dlna-bedroom" : "dlna-unknown", watched() / "a.mp4");
        EXPECT_EQ(reply.status, c.status) << c.detail;
        // Compared as a prefix, since a detail may go on with more text after the part given here.
        EXPECT_TRUE(body_json(reply)["detail"].get<std::string>().starts_with(c.detail)) << reply.body;
        // The file is registered before the device is told to fetch it, so a refused play has to
        // take the entry out again.
        EXPECT_EQ(cast().media().size(), 0u) << c.detail;
        EXPECT_EQ(cast().snapshot().status, "idle") << c.detail;
    }
    // Paths outside the watched folders and files that are gone are refused before any device sees them.
    EXPECT_EQ(play("dlna-bedroom", "/etc/passwd").status, 403u);
    // This path lies inside the watched folder, so it passes that check and fails at the next one,
    // on disk.
    auto gone = play("dlna-bedroom", watched() / "gone.mp4");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(body_json(gone)["detail"], "File not found on disk");
}

TEST_F(CastRoutes, ControlChangesTheCastOnlyWhenTheAddonAccepts) {
    connect_addon();
    make_clip(watched() / "a.mp4", {"-c:v", "mpeg4", "-an", "-t", "1"});
    // Action names are case-sensitive. The name is judged before the session, so this is reported
    // as an invalid action and not as a missing cast.
    auto invalid = post("/api/cast/control", {{"action", "Pause"}});
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(body_json(invalid)["detail"],
              "Invalid action 'Pause'. Must be one of: play, resume, pause, seek, volume");
    auto nothing = post("/api/cast/control", {{"action", "pause"}});
    EXPECT_EQ(nothing.status, 400u);
    EXPECT_EQ(body_json(nothing)["detail"], "No active cast session");
    EXPECT_EQ(cast().snapshot().status, "idle");

    ASSERT_EQ(play("dlna-bedroom", watched() / "a.mp4").status, 200u);
    EXPECT_EQ(body_json(post("/api/cast/control", {{"action", "pause"}}))["status"], "paused");
    EXPECT_EQ(cast().snapshot().status, "paused");
    // A seek given as a number goes to the device and is also recorded, here as 12.5.
    EXPECT_EQ(post("/api/cast/control", {{"action", "seek"}, {"value", 12.5}}).status, 200u);
    EXPECT_EQ(cast().snapshot().current_media->position, 12.5);
    // A number sent as text is accepted and passed on, but the recorded position stays at 12.5.
    // The device did move, as the live position of 20 below shows.
    EXPECT_EQ(post("/api/cast/control", {{"action", "seek"}, {"value", "20"}}).status, 200u);
    EXPECT_EQ(cast().snapshot().current_media->position, 12.5);
    // A seek needs a value; without one the request is refused even though a cast is active.
    EXPECT_EQ(post("/api/cast/control", {{"action", "seek"}}).status, 400u);
    // The two words differ on purpose of the interface: the reply says playing, while the recorded
    // state returns to casting.
    EXPECT_EQ(body_json(post("/api/cast/control", {{"action", "resume"}}))["status"], "playing");
    EXPECT_EQ(cast().snapshot().status, "casting");

    // The device ends the cast: the status stream shows the last cast once, then idle, and the
    // media is released.
    testing::EventStreamReader reader(server.port(), "/api/cast/status");
    // One reader stays open to the end of the test, because the order of its events is what is
    // being checked.
    auto first = testing::event_json(reader.next_event().value_or(""));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["live"]["position"], 20.0);
    addon->post("/_fake/end");
    auto ending = testing::event_json(reader.next_event().value_or(""));
    ASSERT_TRUE(ending);
    // In this event the recorded cast is still there while the device already reports idle. The
    // next event shows the state after the cast was cleared.
    EXPECT_EQ((*ending)["status"], "casting");
    EXPECT_EQ((*ending)["live"]["status"], "idle");
    auto ended = testing::event_json(reader.next_event().value_or(""));
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["status"], "idle");
    EXPECT_TRUE((*ended)["active_device"].is_null());
    EXPECT_FALSE(ended->contains("live"));
    // No stop was posted: noticing the device's idle state was enough to release the file.
    EXPECT_EQ(cast().media().size(), 0u);
}

TEST_F(CastRoutes, ChromecastGetsTheFileWhenItCanPlayItAndAnHlsStreamOtherwise) {
    connect_addon();
    make_clip(watched() / "safe.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    // Matroska, 4:4:4 pixels and Opus sound each rule out direct play on a Chromecast, so this
    // clip has to be transcoded.
    make_clip(watched() / "deep.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "libopus"});

    auto direct = play("chromecast-livingroom", watched() / "safe.mp4");
    ASSERT_EQ(direct.status, 200u) << direct.body;
    EXPECT_TRUE(body_json(direct)["media_url"].get<std::string>().ends_with("/file/media.mp4"));
    EXPECT_EQ(addon->log()["requests"].back()["body"]["content_type"], "video/mp4");

    auto hls = play("chromecast-livingroom", watched() / "deep.mkv");
    ASSERT_EQ(hls.status, 200u) << hls.body;
    const std::string url = body_json(hls)["media_url"];
    EXPECT_TRUE(url.ends_with("/file/playlist.m3u8")) << url;
    // The source clip lasts six seconds. The bound leaves room for a slightly different measured
    // length.
    EXPECT_GT(body_json(hls)["duration"].get<double>(), 5.0);
    const json log = addon->log();
    EXPECT_EQ(log["requests"].back()["body"]["content_type"], "application/x-mpegURL");
    EXPECT_EQ(log["fetches"].back()["status"], 206);
    // The earlier cast's file was released by this play.
    EXPECT_EQ(cast().media().size(), 1u);

    // The segments the playlist names are fetched under the same media id, and nothing else is.
    auto playlist = testing::http_get(server.port(), local_target(url));
    ASSERT_EQ(playlist.status, 200u);
    std::string segment;
    std::istringstream lines(playlist.body);
    // Lines starting with # are playlist tags, the others name segments. The loop keeps the last
    // one it meets.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') segment = line;
    ASSERT_FALSE(segment.empty()) << playlist.body;
    // Segment names are relative to the playlist, so everything up to the last slash is kept: a
    // path ending in /file/playlist.m3u8 gives one ending in /file/.
    const std::string base = local_target(url).substr(0, local_target(url).rfind('/') + 1);
    auto first_segment = testing::http_get(server.port(), base + segment);
    EXPECT_EQ(first_segment.status, 200u);
    EXPECT_GT(first_segment.body.size(), 1000u);
    // %2F is an encoded slash, so this name points above the stream's folder and is answered with
    // 404.
    EXPECT_EQ(testing::http_get(server.port(), base + "..%2Fx").status, 404u);

    // Stop has to end the transcode session as well as drop the media id; either one left over
    // would outlive the cast.
    post("/api/cast/stop");
    EXPECT_EQ(server.state()->transcodes->session_count(), 0u);
    EXPECT_EQ(testing::http_get(server.port(), local_target(url)).status, 404u);
}

TEST_F(CastRoutes, OverlappingPlaysLeaveOneCastAndOneMediaEntry) {
    connect_addon();
    make_clip(watched() / "a.mp4", {"-c:v", "mpeg4", "-an", "-t", "1"});
    // Each play runs on a thread of its own and sends its own image id. Every request may succeed,
    // but each play has to release the one before it, so a single entry remains.
    std::vector<std::future<testing::HttpReply>> plays;
    for (int i = 0; i < 4; ++i)
        plays.push_back(
            std::async(std::launch::async, [&, i] { return play("dlna-bedroom", watched() / "a.mp4", i); }));
    // get waits for the reply, so the state below is read after all four plays have finished.
    for (auto& p : plays) EXPECT_EQ(p.get().status, 200u);
    EXPECT_EQ(cast().media().size(), 1u);
    auto recorded = cast().snapshot().current_media;
    ASSERT_TRUE(recorded);
    // The surviving entry must be the one the recorded cast points to; a matching count alone
    // would not show that.
    EXPECT_EQ(testing::http_get(server.port(), local_target(recorded->media_url)).status, 200u);
}

// Uses ApiHarness because it lets a request state its peer address, which a real connection from
// this machine could not do.
TEST(CastMediaRoute, OnlyDevicesOnTheLocalNetworkFetchCastMedia) {
    testing::ApiHarness h;
    testing::TempDir dir{"mirrowdale-cast-media"};
    std::ofstream(dir / "clip.mp4") << std::string(300, 'x');
    auto& cast = *h.state()->cast;
    const std::string id = cast.media().register_file(dir / "clip.mp4");
    const std::string target = fmt::format("/api/cast-media/{}/file/media.mp4", id);
    // A media id opens the file only on the server whose cast registered it.
    EXPECT_EQ(testing::ApiHarness().send({"GET", target, "127.0.0.1"}).status, 404u);
    // Loopback and private addresses get the file, also when the IPv4 address is written in its
    // IPv6-mapped form. Public addresses of either family get 403, even with a valid id.
    for (auto [peer, status] : std::vector<std::pair<std::string, unsigned>>{{"127.0.0.1", 200},
                                                                             {"192.168.1.50", 200},
                                                                             {"::ffff:10.0.0.8", 200},
                                                                             {"8.8.8.8", 403},
                                                                             {"2001:db8::1", 403}}) {
        EXPECT_EQ(h.send({"GET", target, peer}).status, status) << peer;
    }
    auto ranged = h.send({"GET", target, "192.168.1.50", {{"range", "bytes=0-99"}}});
    EXPECT_EQ(ranged.status, 206u);
    EXPECT_EQ(h.send({"GET", "/api/cast-media/not-registered/file/media.mp4", "192.168.1.50"}).status, 404u);
    // The id stays registered while its file goes away. The 404 then carries the disk message,
    // unlike the one for an unknown id.
    fs::remove(dir / "clip.mp4");
    auto gone = h.send({"GET", target, "192.168.1.50"});
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(testing::body_json(gone)["detail"], "File not found on disk");
    cast.media().unregister(id);
}

// Casts to a Chromecast with the SVP stand-in add-on reachable through the add-on seam.
class CastSvp : public CastRoutes {
protected:
    void SetUp() override {
        CastRoutes::SetUp();
        connect_addon();
        std::ofstream(stub_dir.path() / "answers.json") << "{}";
        auto started = testing::start_svp_addon_stub(stub_dir.path());
        // Stored before the port is checked, so that TearDown can end the process even when the
        // ASSERT below gives up.
        stub.emplace(std::move(started.child));
        ASSERT_FALSE(started.port.empty()) << "the SVP stand-in did not start";
        state::AddonOps ops;
        // Both lambdas read svp_running through this on each call, so a change to the flag takes
        // effect without installing them again.
        ops.presence = [this](std::string_view id) { return state::AddonPresence{true, id == "svp" && svp_running}; };
        ops.base_url = [this, base = "http://127.0.0.1:" + started.port +
                                     "/"](std::string_view id) -> std::optional<std::string> {
            // No address is given for another add-on, nor for SVP while it counts as stopped.
            if (id != "svp" || !svp_running) return std::nullopt;
            return base;
        };
        server.state()->addon_seam->install_addon_ops(std::move(ops));
        svp_settings(R"({"enabled": true, "target_fps": 30, "preset": "film"})");
        // The stream_id field is a decoy: the tests expect ab12, which appears only in the stream
        // URL.
        answer_play(200, R"({"success": true, "stream_id": "ignored", "stream_url": "/svp/stream/ab12/stream.m3u8",
                             "duration": 6.5})");
    }
    void TearDown() override {
        CastRoutes::TearDown();
        if (stub) stub->kill_group();
    }

    // Replaces the whole settings file with an svp section. The section is raw JSON text, so a
    // test can store odd values such as "true" in quotes. Call it before the play it should
    // affect.
    void svp_settings(std::string section) {
        std::ofstream(server.data_dir() / "settings.json", std::ios::trunc) << R"({"svp": )" << section << "}";
    }
    // Collects the answers by path and rewrites the complete file each time, so setting one path
    // keeps the answers set earlier for others.
    void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
        answers[path] = json{{"status", status}, {"body", std::move(body)}, {"content_type", std::move(type)}};
        std::ofstream(stub_dir.path() / "answers.json", std::ios::trunc) << answers.dump();
    }
    void answer_play(int status, std::string body) { answer("/svp/play", status, std::move(body)); }
    // What reached the stand-in, as {"method", "target", "body"} objects, the body parsed.
    std::vector<json> svp_requests() {
        // The log holds one JSON object per line. If the file is missing, as after
        // forget_svp_requests, the loop does not run and the list is empty.
        std::vector<json> out;
        std::ifstream in(stub_dir.path() / "requests.log");
        for (std::string line; std::getline(in, line);) {
            json request = json::parse(line);
            // A GET has an empty body, and parsing empty text would throw, so it stays a string.
            if (!request["body"].get<std::string>().empty())
                request["body"] = json::parse(request["body"].get<std::string>());
            out.push_back(std::move(request));
        }
        return out;
    }
    // Targets in the order they arrived, which lets a test compare a whole exchange at once.
    std::vector<std::string> svp_targets() {
        std::vector<std::string> out;
        for (const auto& r : svp_requests()) out.push_back(r["target"]);
        return out;
    }
    // Deleting the log limits the next look to what was sent from here on. Removing a file that is
    // not there is no error.
    void forget_svp_requests() { fs::remove(stub_dir.path() / "requests.log"); }

    testing::TempDir stub_dir{"mirrowdale-cast-svp"};
    std::optional<util::Child> stub;
    json answers = json::object();
    bool svp_running = true;
};

TEST_F(CastSvp, ChromecastPlaysTheInterpolatedStreamUnderItsCastMediaIdUntilReleased) {
    std::ofstream(watched() / "clip.mp4") << "not probed: the SVP stream comes first";
    answer("/svp/stream/ab12/stream.m3u8", 200, "#EXTM3U\n#EXTINF:2.0,\nseg0.ts\n", "application/vnd.apple.mpegurl");
    // Created before the play, as it has to be in place when the message is logged.
    testing::LogCapture logs;

    auto started = play("chromecast-livingroom", watched() / "clip.mp4");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string url = body_json(started)["media_url"];
    EXPECT_TRUE(url.starts_with(fmt::format("http://127.0.0.1:{}/api/cast-media/", server.port()))) << url;
    EXPECT_TRUE(url.ends_with("/file/stream.m3u8")) << url;
    EXPECT_EQ(body_json(started)["duration"], 6.5);
    EXPECT_EQ(logs.count("[Cast] Using SVP HLS stream for Chromecast cast: ab12"), 1u);

    // The add-on was asked with the stored settings, the resolution the rate calls for and the file
    // that was checked; the device was handed that URL and fetched the playlist through it.
    const auto sent = svp_requests();
    // One request comes from the server starting the stream, the other from the device fetching
    // the playlist through the media URL.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["target"], "/svp/play");
    const json& body = sent[0]["body"];
    EXPECT_EQ(body["file_path"], fs::canonical(watched() / "clip.mp4").string());
    EXPECT_EQ(body["start_position"], 0.0);
    // A stored rate of 30 is still within the 1080p range, with 8M as the matching bitrate; a rate
    // of 31 would ask for 720p and 5M.
    EXPECT_EQ(body["target_resolution"], "1080p");
    EXPECT_EQ(body["target_bitrate"], "8M");
    EXPECT_EQ(body["target_fps"], 30);
    EXPECT_EQ(body["preset"], "film");
    // A setting that is not stored is sent as null, so the key is present. The enabled switch is
    // for the server and is left out.
    EXPECT_TRUE(body.contains("custom_super") && body["custom_super"].is_null());
    EXPECT_FALSE(body.contains("enabled"));
    // The ticket marks this start among all stream changes. The stop further down must carry the
    // next one, so a start with ticket 4 is followed by a stop with 5.
    const std::uint64_t ticket = body["transition_id"];
    EXPECT_EQ(sent[1]["target"], "/svp/stream/ab12/stream.m3u8");
    const json log = addon->log();
    EXPECT_EQ(log["requests"].back()["body"]["media_url"], url);
    EXPECT_EQ(log["requests"].back()["body"]["content_type"], "application/x-mpegURL");
    EXPECT_EQ(log["fetches"].back()["status"], 200);
    EXPECT_EQ(log["fetches"].back()["content_type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(cast().snapshot().current_media->svp_stream_id, "ab12");
    EXPECT_EQ(first_status()["current_media"]["svp_stream_id"], "ab12");

    // Segments come from the same stream; nothing outside it does.
    const std::string base = local_target(url).substr(0, local_target(url).rfind('/') + 1);
    EXPECT_EQ(testing::http_get(server.port(), base + "seg0.ts").status, 200u);
    EXPECT_EQ(svp_targets().back(), "/svp/stream/ab12/seg0.ts");
    EXPECT_EQ(testing::http_get(server.port(), base + "..%2Fx").status, 404u);

    // Stopping the cast stops the stream it started, and the URL opens nothing any more.
    forget_svp_requests();
    post("/api/cast/stop");
    // Exactly one stop, and nothing else, goes to the SVP add-on.
    ASSERT_EQ(svp_requests().size(), 1u);
    EXPECT_EQ(svp_requests()[0]["target"], "/svp/stop");
    EXPECT_EQ(svp_requests()[0]["body"]["transition_id"], ticket + 1);
    EXPECT_EQ(testing::http_get(server.port(), local_target(url)).status, 404u);
}

TEST_F(CastSvp, ReleasesStopTheCastsOwnStreamAndNoLaterOne) {
    std::ofstream(watched() / "clip.mp4") << "video";
    // This first play is there to be replaced; its requests are dropped so the list below shows
    // the second play alone.
    ASSERT_EQ(play("chromecast-livingroom", watched() / "clip.mp4").status, 200u);
    forget_svp_requests();
    ASSERT_EQ(play("chromecast-livingroom", watched() / "clip.mp4").status, 200u);
    // The old stream is stopped before the new one is asked for. The other way round, the stop
    // would come after the start it must not touch.
    EXPECT_EQ(svp_targets(), (std::vector<std::string>{"/svp/stop", "/svp/play", "/svp/stream/ab12/stream.m3u8"}));

    // The web player starts its own interpolated stream meanwhile: ending the cast leaves it be.
    ASSERT_TRUE(server.state()->svp_transition_gate->admit(std::nullopt));
    // The admission above took a newer ticket than the cast's, so the cast no longer owns the
    // running stream and its release must send nothing.
    forget_svp_requests();
    EXPECT_EQ(post("/api/cast/stop").status, 200u);
    EXPECT_TRUE(svp_requests().empty());
    EXPECT_EQ(cast().snapshot().status, "idle");

    // The device refuses the stream: the play stops what it started and registers nothing.
    addon->post("/_fake/answer",
                {{"path", "/play"}, {"status", 503}, {"body", R"({"detail": "pychromecast not installed"})"}});
    EXPECT_EQ(play("chromecast-livingroom", watched() / "clip.mp4").status, 503u);
    // The stream was started before the device refused it. The playlist request is absent because
    // the device never fetched, and the stop cleans up the start.
    EXPECT_EQ(svp_targets(), (std::vector<std::string>{"/svp/play", "/svp/stop"}));
    EXPECT_EQ(cast().media().size(), 0u);
    EXPECT_EQ(cast().snapshot().status, "idle");
}

TEST_F(CastSvp, WithoutAnInterpolatedStreamTheChromecastGetsTheOtherForms) {
    // A clip a Chromecast can play directly, so falling back ends at the plain file in every case
    // and not at a transcode.
    make_clip(watched() / "safe.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "1"});
    constexpr std::string_view kUnavailable = "[Cast] SVP stream unavailable for Chromecast cast: ";
    // The rows fall into three groups: SVP is not asked at all, it is asked and gives no stream,
    // or it gives a stream whose URL cannot be used. The cast has to succeed in all of them.
    struct Case {
        std::string what;
        std::optional<std::pair<int, std::string>> play_answer;  // none: the default stream answer
        std::string device = "chromecast-livingroom";
        std::string settings = R"({"enabled": true})";
        bool running = true;
        // Only the row without a stream id expects a /svp/stop: its reply reported success, so a
        // stream may be running that nobody will play.
        std::vector<std::string> sent;  // what reached the SVP add-on
        // Being switched off, stopped or skipped is normal and logs no warning. The text is a
        // prefix, since the message for unreadable JSON continues with the parser's words.
        std::optional<std::string> warning;
    } cases[] = {
        {"disabled", std::nullopt, "chromecast-livingroom", R"({"enabled": false})", true, {}, std::nullopt},
        {"enabled as text", std::nullopt, "chromecast-livingroom", R"({"enabled": "true"})", true, {}, std::nullopt},
        {"not running", std::nullopt, "chromecast-livingroom", R"({"enabled": true})", false, {}, std::nullopt},
        {"DLNA renderer", std::nullopt, "dlna-bedroom", R"({"enabled": true})", true, {}, std::nullopt},
        {"superseded",
         std::pair{409, R"({"detail": "SVP start was superseded"})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         std::string(kUnavailable) + "SVP start was superseded"},
        {"no vspipe",
         std::pair{503, R"({"detail": "vspipe not available"})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         std::string(kUnavailable) + "vspipe not available"},
        {"stream error",
         std::pair{500, R"({"detail": "vspipe exited with code 1"})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         std::string(kUnavailable) + "vspipe exited with code 1"},
        {"invalid body",
         std::pair{422, R"({"detail": [{"loc": ["body"], "msg": "bad"}]})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         std::string(kUnavailable) + "Unknown SVP error"},
        {"not JSON",
         std::pair{200, "<html>"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         "[Cast] Invalid SVP response for Chromecast cast: "},
        {"skipped",
         std::pair{200, R"({"success": true, "skipped": true, "reason": "already near target"})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play"},
         std::nullopt},
        {"no stream id",
         std::pair{200, R"({"success": true, "stream_url": "/svp/stream//stream.m3u8"})"},
         "chromecast-livingroom",
         R"({"enabled": true})",
         true,
         {"/svp/play", "/svp/stop"},
         "[Cast] Could not rewrite SVP stream URL for Chromecast cast: /svp/stream//stream.m3u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svp_settings(c.settings);
        svp_running = c.running;
        // Rows without an answer of their own do not reach the add-on, so whatever is set at that
        // point does not matter to them.
        if (c.play_answer) answer_play(c.play_answer->first, c.play_answer->second);
        forget_svp_requests();
        // Made anew in each round, so warnings from one case are not counted in the next.
        testing::LogCapture logs;
        auto reply = play(c.device, watched() / "safe.mp4");
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_TRUE(body_json(reply)["media_url"].get<std::string>().ends_with("/file/media.mp4")) << reply.body;
        EXPECT_EQ(svp_targets(), c.sent);
        EXPECT_FALSE(cast().snapshot().current_media->svp_stream_id);
        const auto warnings = logs.tagged("[Cast] ");
        std::vector<std::string> svp_warnings;
        // Keeps warnings that mention SVP, as the cast may log others under the same tag.
        for (const auto& line : warnings)
            if (line.level == util::log::Level::Warn && line.message.find("SVP") != std::string::npos)
                svp_warnings.push_back(line.message);
        if (c.warning) {
            ASSERT_EQ(svp_warnings.size(), 1u);
            EXPECT_TRUE(svp_warnings[0].starts_with(*c.warning)) << svp_warnings[0];
        } else {
            EXPECT_TRUE(svp_warnings.empty()) << svp_warnings.front();
        }
        // Ends this cast so the next round's play has nothing to release and its list of requests
        // starts clean.
        post("/api/cast/stop");
    }
}

TEST(SvpCast, StartRequestsFollowTheTargetRate) {
    // A rate counts when it is a whole number from zero up that fits 32 bits, given as a number or
    // as text, with a leading plus allowed. 4294967296 is one more than the largest such value and
    // is treated as no rate.
    struct Case {
        json section;
        std::optional<std::uint32_t> fps;
        std::string resolution;
    } cases[] = {
        {json{{"target_fps", 30}}, 30, "1080p"},
        {json{{"target_fps", "30"}}, 30, "1080p"},
        {json{{"target_fps", "+24"}}, 24, "1080p"},
        {json{{"target_fps", 31}}, 31, "720p"},
        {json{{"target_fps", 60}}, 60, "720p"},
        {json{{"target_fps", 23.976}}, std::nullopt, "720p"},
        {json{{"target_fps", -1}}, std::nullopt, "720p"},
        {json{{"target_fps", "4294967296"}}, std::nullopt, "720p"},
        {json{{"target_fps", "3 0"}}, std::nullopt, "720p"},
        {json::object(), std::nullopt, "720p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(svp_target_fps(c.section), c.fps) << c.section.dump();
        // Up to 30 fps asks for 1080p. Faster rates ask for 720p, and so does a rate that is
        // missing or cannot be read.
        const json body = svp_cast_play_body(c.section, "/v/a.mp4");
        EXPECT_EQ(body["target_resolution"], c.resolution) << c.section.dump();
        EXPECT_EQ(body["target_bitrate"], c.resolution == "1080p" ? "8M" : "5M") << c.section.dump();
    }
    using Location = std::optional<std::pair<std::string, std::string>>;
    // The part after /svp/stream/ up to the next slash is the id, and the rest is the file, which
    // may contain slashes itself. What stands before that marker does not matter.
    EXPECT_EQ(svp_stream_location("/svp/stream/abc/stream.m3u8"), (Location{{"abc", "stream.m3u8"}}));
    EXPECT_EQ(svp_stream_location("/api/settings/svp/stream/abc/x/y.ts"), (Location{{"abc", "x/y.ts"}}));
    // Both parts must be there: an empty id, an empty file name or no slash after the id gives no
    // location.
    EXPECT_EQ(svp_stream_location("/svp/stream//stream.m3u8"), std::nullopt);
    EXPECT_EQ(svp_stream_location("/svp/stream/abc/"), std::nullopt);
    EXPECT_EQ(svp_stream_location("/svp/stream/abc"), std::nullopt);
}

// Builds a result in the shape of ffprobe's JSON around one stream. The default format is
// ffprobe's list of names for the MP4 family, so the check has to find its container inside a
// list.
json probe(json stream, std::string format = "mov,mp4,m4a,3gp,3g2,mj2") {
    return {{"format", {{"format_name", format}}}, {"streams", json::array({stream})}};
}

TEST(DirectPlayCheck, ChromecastSafeFilesPlayAndOthersSayWhy) {
    // A stream at the edge of what passes: High profile, level 4.1, 1920x1080 at 29.97 fps. Each
    // refused row changes as little as it can from here, so the reason can be traced to that
    // change.
    const json safe{{"codec_name", "h264"},          {"profile", "High"}, {"level", 41},
                    {"pix_fmt", "yuv420p"},          {"width", 1920},     {"height", 1080},
                    {"avg_frame_rate", "30000/1001"}};
    // Copies the safe stream and applies the changes; a null value removes the key, which is how a
    // field ffprobe did not report is written.
    auto with = [&](json changes) {
        json s = safe;
        for (auto& [k, v] : changes.items()) {
            if (v.is_null())
                s.erase(k);
            else
                s[k] = v;
        }
        return s;
    };
    struct Case {
        json probe;
        // The codec name as ffprobe prints it, possibly with a line break at the end. Empty text
        // means there is no sound track, and that is no obstacle.
        std::string audio;
        // No value means the file can be played directly.
        std::optional<std::string> reason;
    } cases[] = {
        {probe(safe), "aac\n", std::nullopt},
        {probe(safe), "", std::nullopt},
        {probe(with({{"level", 42}})), "aac", "H.264 level is above 4.1"},
        {probe(with({{"level", nullptr}})), "aac", std::nullopt},
        {probe(with({{"avg_frame_rate", "60/1"}})), "aac", "1080p frame rate is above 30 fps"},
        {probe(with({{"width", 1280}, {"height", 720}, {"avg_frame_rate", "60/1"}})), "mp3", std::nullopt},
        {probe(with({{"height", 721}, {"avg_frame_rate", "31/1"}})), "aac", "1080p frame rate is above 30 fps"},
        {probe(with({{"avg_frame_rate", "0/0"}})), "aac", std::nullopt},
        {probe(with({{"avg_frame_rate", nullptr}, {"height", 720}})), "aac", std::nullopt},
        {probe(with({{"width", 1080}, {"height", 1920}})), "aac", "resolution is above 1080p"},
        {probe(with({{"width", 0}})), "aac", "missing video dimensions"},
        {probe(with({{"profile", "High 10"}})), "aac", "H.264 profile is not broadly Chromecast-safe"},
        {probe(with({{"profile", "High 4:4:4 Predictive"}})), "aac", "H.264 profile is not broadly Chromecast-safe"},
        {probe(with({{"profile", nullptr}})), "aac", std::nullopt},
        {probe(with({{"pix_fmt", "yuv420p10le"}})), "aac", "pixel format is not 8-bit 4:2:0"},
        {probe(with({{"pix_fmt", nullptr}})), "aac", "pixel format is not 8-bit 4:2:0"},
        {probe(with({{"codec_name", "hevc"}})), "aac", "video codec is not H.264"},
        {probe(safe), "opus", "audio codec is not AAC/MP3"},
        {probe(safe, "matroska,webm"), "aac", "container is not MP4/MOV"},
        {json{{"format", {{"format_name", "mov"}}}, {"streams", json::array()}}, "", "no video stream"},
    };
    // Missing facts are not all treated alike: without a level, profile or frame rate the file
    // passes, without a pixel format it is refused. The frame rate limit starts above 720 lines,
    // so 1280x720 at 60 passes while 721 lines at 31 do not. A portrait 1080x1920 fails on its
    // height.
    for (const auto& c : cases) EXPECT_EQ(direct_play_refusal(c.probe, c.audio), c.reason) << c.probe.dump();
}

TEST(DirectPlayCheck, FrameRatesTitlesAndDeviceKinds) {
    // 30000 divided by 1001 is about 29.97, the NTSC rate, which fits under the limit of 30.
    EXPECT_NEAR(parse_frame_rate("30000/1001").value(), 29.97, 0.001);
    EXPECT_EQ(parse_frame_rate("25"), 25.0);
    // A zero denominator or text that is not a number gives no rate, so nothing is divided by
    // zero.
    for (auto text : {"0/0", "30/0", "abc", "30/x", ""}) EXPECT_EQ(parse_frame_rate(text), std::nullopt) << text;
    // Only the last extension is dropped. A name that starts with its single dot is kept whole,
    // and a path ending in a slash has no name, so the dash is left out as well.
    EXPECT_EQ(cast_title(7, "/v/clip.final.mp4"), "Mirrowdale #7 - clip.final");
    EXPECT_EQ(cast_title(7, "/v/.hidden"), "Mirrowdale #7 - .hidden");
    EXPECT_EQ(cast_title(7, "/v/"), "Mirrowdale #7");
    // The kind is read from the start of the id, and the hyphen is part of the prefix.
    EXPECT_TRUE(is_chromecast_id("chromecast-"));
    EXPECT_FALSE(is_chromecast_id("chromecast"));
    EXPECT_FALSE(is_chromecast_id("dlna-chromecast-x"));
}

}  // namespace
}  // namespace mirrowdale::routes::cast
