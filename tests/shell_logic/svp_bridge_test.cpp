// The frame interpolation bridge: the Manager's commands and replies, the graph snapshots and
// their revisions, the rate rule, and the control socket driven by a stand-in Manager client
// (admission by peer credentials, one controller process at a time, the socket file's safety).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shell_logic/svp_bridge.hpp"
#include "shell_logic/svp_snapshots.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::shell_logic {
namespace {

namespace fs = std::filesystem;
using util::json;

// Uses lstat, so a symlink shows its own mode and not its target's. A missing path answers 0.
mode_t link_mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Gives each test a bridge whose files all lie in a temporary folder and whose shell records
// events instead of sending them. Commands go straight to the dispatcher on the test's thread;
// SocketFixture adds the socket and a second thread.
struct BridgeFixture : ::testing::Test {
    BridgeFixture() {
        SvpRuntime runtime;
        // The folder is named but not created here; the first graph snapshot makes it, and the
        // filter test relies on that.
        runtime.snapshots = std::make_shared<SvpSnapshotStore>(dir / "snapshots");
        runtime.filter_file = (dir / "filter").string();
        runtime.script_file = (dir / "script").string();
        runtime.mpv_control_path = (dir / "control").string();
        SvpBridgeShell shell;
        // The lock is needed because under SocketFixture the bridge runs on another thread.
        shell.emit = [this](std::string_view name, json payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(name), std::move(payload));
        };
        shell.display_name = [] { return std::string("HDMI-1"); };
        bridge = std::make_shared<SvpBridge>(runtime, shell, ::geteuid());
    }
    std::expected<json, std::string> run(const json& command) { return dispatch_mpv_command(command, *bridge); }
    // The stream closes at the end of its statement, so the bridge can read the complete text as
    // soon as this returns. Using a name again overwrites the file.
    fs::path script(std::string_view name, std::string_view text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
    // Writes the record directly under its lock, so it sends no event. It leaves paused alone,
    // which means that a fresh bridge still reads as paused after it.
    void load(double fps) {
        SvpLockGuard lock(bridge->playback.lock);
        bridge->state.playback_active = true;
        bridge->state.media_path = "/v/clip.mp4";
        bridge->state.media_key = "key-1";
        bridge->state.fps = fps;
        bridge->state.width = 1920;
        bridge->state.height = 1080;
    }
    std::size_t event_count() {
        std::lock_guard lock(events_mutex);
        return events.size();
    }

    mirrowdale::testing::TempDir dir{"mirrowdale-svp-bridge"};
    std::shared_ptr<SvpBridge> bridge;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(BridgeFixture, PropertiesOfAFreshProcessAndOfALoadedVideo) {
    EXPECT_EQ(run(json::array({"get_property", "pause"})), json(true));
    // No filter is an empty list, while a missing path below is an error.
    EXPECT_EQ(run(json::array({"get_property", "vf"})), json::array());
    EXPECT_EQ(run(json::array({"get_property", "path"})), std::unexpected(std::string("property unavailable")));
    EXPECT_EQ(run(json::array({"get_property", "mpv-version"})), json("mpv v0.41.0"));
    EXPECT_EQ(run(json::array({"get_property", "display-names"})), json::array({"HDMI-1"}));
    EXPECT_EQ(run(json::array({"client_name"})), (json{{"name", "mpv"}, {"version", "0.41.0"}}));
    EXPECT_EQ(run(json::array({"observe_property", 1, "pause"})), json(nullptr));
    // An unknown name gives the same error as a known property that has no value yet.
    EXPECT_EQ(run(json::array({"get_property", "nonsense"})), std::unexpected(std::string("property unavailable")));
    load(24.0);
    EXPECT_EQ(run(json::array({"get_property", "path"})), json("/v/clip.mp4"));
    auto params = run(json::array({"get_property", "video-params"})).value();
    EXPECT_EQ(params["aspect"], 1920.0 / 1080.0);
    EXPECT_EQ(params["average-bpp"], 12);
    EXPECT_EQ(params["par"], 1.0);
    // Without a filter the estimate is the source's own rate.
    EXPECT_EQ(run(json::array({"get_property", "estimated-vf-fps"})), json(24.0));
}

TEST_F(BridgeFixture, SetPauseReadsOnlyBooleansAndAnnouncesTheKey) {
    load(30);
    // The text yes is not a boolean and counts as false, yet the command succeeds. A fresh record
    // is paused, so reading false afterwards proves that the state did change.
    EXPECT_EQ(run(json::array({"set_property", "pause", "yes"})), json(nullptr));
    EXPECT_EQ(run(json::array({"get_property", "pause"})), json(false));
    run(json::array({"set_property", "pause", true}));
    EXPECT_EQ(run(json::array({"get_property", "pause"})), json(true));
    // One event for each command, so the value that was not a boolean was announced too.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1],
              (std::pair<std::string, json>{"svp-manager-set-paused", {{"paused", true}, {"mediaKey", "key-1"}}}));
    // Setting another property is accepted without any event.
    run(json::array({"set_property", "volume", 5}));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(BridgeFixture, RateRuleOfTheManagersScript) {
    struct Case {
        std::string_view text;
        // A usable rule multiplies the source rate, here 23.976 * 5 / 2 = 59.94; a zero
        // denominator or no rule at all leaves the rate as it was.
        double expected;
    } cases[] = {{"x = 'rate:{num:5,den:2}'", 23.976 * 5 / 2},
                 {"rate:{num:5,den:0}", 23.976},
                 {"nothing", 23.976},
                 {"rate:{num:0,den:1}", 0.0}};
    int n = 0;
    for (auto c : cases) {
        load(23.976);
        // Each case gets a file with its own name and bytes, because adding the same bytes again
        // would change nothing and the old rate would stay.
        auto path = script(fmt::format("s{}.vpy", n++), c.text);
        ASSERT_EQ(run(json::array({"vf", "add", "@svp:vapoursynth=" + path.string() + ":4:25"})), json(nullptr));
        auto rate = run(json::array({"get_property", "estimated-vf-fps"})).value();
        // The 0.0 in the last row marks a rate that is not positive, for which the property
        // answers the source rate instead.
        EXPECT_DOUBLE_EQ(rate.get<double>(), c.expected > 0 ? c.expected : 23.976) << c.text;
    }
}

TEST_F(BridgeFixture, FilterOnSnapshotsTheScriptAndOffRemovesTheRuntimeFiles) {
    load(30);
    // A script that cannot be found is refused before anything is written, so not even the
    // snapshot folder appears.
    EXPECT_EQ(run(json::array({"vf", "add", "@svp:vapoursynth=/no/such.vpy:4:25"})),
              std::unexpected(std::string("invalid parameter")));
    EXPECT_FALSE(fs::exists(dir / "snapshots"));
    // The colon in the name shows that the path is not cut at its first colon, although colons
    // also separate the trailing numbers.
    auto path = script("a:b.vpy", "clip.set_output()\n");
    // The prefix is given twice on purpose; both copies have to be taken off before the path is
    // read.
    ASSERT_EQ(run(json::array({"vf", "add", "@svp:vapoursynth=@svp:vapoursynth=" + path.string() + ":4:25"})),
              json(nullptr));
    auto graph = active_manager_graph(*bridge->runtime.snapshots).value();
    EXPECT_EQ(graph.revision, 1u);
    // The name joins the revision and the hash of the content, so different graphs do not share a
    // file.
    EXPECT_EQ(fs::path(graph.snapshot_path).filename().string(), "graph-1-" + graph.snapshot_sha256 + ".vpy");
    EXPECT_EQ(link_mode_of(graph.snapshot_path), 0600u);
    EXPECT_EQ(link_mode_of(dir / "snapshots"), 0700u);
    std::ifstream script_file(dir / "script");
    // The script file points to the private snapshot, while the event and the vf property below
    // give the path that the Manager sent.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(script_file), {}), graph.snapshot_path);
    EXPECT_TRUE(fs::exists(dir / "filter"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second,
              (json{{"enabled", true}, {"scriptPath", path.string()}, {"graphRevision", 1}, {"mediaKey", "key-1"}}));
    EXPECT_EQ(run(json::array({"get_property", "vf"})).value()[0]["params"]["file"], path.string());

    // The same bytes again, even under another name, change nothing.
    auto copy = script("copy.vpy", "clip.set_output()\n");
    // The numbers after the path are optional: here the path ends the text.
    run(json::array({"vf", "add", "@svp:vapoursynth=" + copy.string()}));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(active_manager_graph(*bridge->runtime.snapshots)->revision, 1u);

    // All three are answered as a success and do nothing: the label with other letter case, an
    // empty clr, and a toggle.
    for (auto [op, text] : {std::pair{"remove", "@SVP"}, std::pair{"clr", ""}, std::pair{"toggle", "@svp"}})
        EXPECT_EQ(run(json::array({"vf", op, text})), json(nullptr));
    EXPECT_TRUE(fs::exists(dir / "filter"));
    EXPECT_EQ(run(json::array({"vf", "del", "@svp"})), json(nullptr));
    EXPECT_FALSE(fs::exists(dir / "filter"));
    EXPECT_FALSE(fs::exists(dir / "script"));
    EXPECT_FALSE(active_manager_graph(*bridge->runtime.snapshots));
    // The script and revision are sent as explicit nulls, and the media key stays because the
    // video is still loaded.
    EXPECT_EQ(events.back().second,
              (json{{"enabled", false}, {"scriptPath", nullptr}, {"graphRevision", nullptr}, {"mediaKey", "key-1"}}));
    // After a clear the same bytes are a new revision.
    run(json::array({"vf", "add", "@svp:vapoursynth=" + copy.string()}));
    // The counter goes on after a clear instead of starting at 1 again.
    EXPECT_EQ(active_manager_graph(*bridge->runtime.snapshots)->revision, 2u);
}

TEST_F(BridgeFixture, SnapshotRootMustBeAPrivateDirectoryOfOurs) {
    auto& store = *bridge->runtime.snapshots;
    auto a = script("a.vpy", "a");
    fs::create_directory(dir / "real");
    // The link leads to a real folder of ours and is refused all the same, because the link itself
    // is what gets judged.
    fs::create_directory_symlink(dir / "real", dir / "snapshots");
    EXPECT_EQ(prepare_graph_snapshot(store, a, ::geteuid()).error(), "snapshot root is not a private directory");
    fs::remove(dir / "snapshots");
    fs::create_directory(dir / "snapshots");
    ::chmod((dir / "snapshots").c_str(), 0755);
    // The user is an argument, so another owner can be played by passing a different id. With the
    // right id below, the folder's 0755 is tightened to 0700 instead of being refused.
    EXPECT_EQ(prepare_graph_snapshot(store, a, ::geteuid() + 1).error(), "snapshot root is owned by another user");
    auto first = prepare_graph_snapshot(store, a, ::geteuid()).value();
    EXPECT_EQ(link_mode_of(dir / "snapshots"), 0700u);
    auto second = prepare_graph_snapshot(store, script("b.vpy", "b"), ::geteuid()).value();
    // Preparing b has replaced a as the pending snapshot, and just the latest one prepared can be
    // committed.
    EXPECT_EQ(commit_graph_snapshot(store, first).error(), "snapshot revision was not prepared");
    EXPECT_TRUE(commit_graph_snapshot(store, second));
    // Revisions are handed out when preparing, so the abandoned a used up 1 and b is 2.
    EXPECT_EQ(active_manager_graph(store)->revision, 2u);
    // The superseded snapshot must not leave its temporary file behind either.
    for (auto& entry : fs::directory_iterator(dir / "snapshots"))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos);
}

TEST_F(BridgeFixture, RequestLinesAndReplies) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> reply;
    } cases[] = {
        {R"({"command":["get_property","pause"],"request_id":7})", R"({"data":true,"error":"success","request_id":7})"},
        {R"({"command":["get_property","path"]})", R"({"error":"property unavailable","request_id":null})"},
        {R"({"command":["client_name"],"request_id":{"a":"b"}})",
         R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":{"a":"b"}})"},
        {"[1,2]", R"({"data":null,"error":"success","request_id":null})"},
        {"42\r", R"({"data":null,"error":"success","request_id":null})"},
        {"", std::nullopt},
        {"{broken", std::nullopt},
    };
    for (auto c : cases) {
        auto reply = handle_control_line(c.line, *bridge);
        if (!c.reply)
            EXPECT_FALSE(reply) << c.line;
        else
            EXPECT_EQ(reply, std::string(*c.reply) + "\n") << c.line;
    }
}

// The web player's playback reports, as the Manager then reads them.
std::expected<void, std::string> report(BridgeFixture& f, const json& update) {
    // Goes through the reader first, so a test gets an error of the form or of the update through
    // the same result.
    auto read = read_svp_playback_update(update);
    if (!read) return std::unexpected(read.error());
    return update_svp_manager_playback(f.bridge->runtime, *read, f.bridge->shell.emit, ::geteuid());
}

TEST_F(BridgeFixture, PlaybackReportsReachTheManagersProperties) {
    ASSERT_TRUE(report(*this, {{"enabled", true},
                               {"path", "/v/a.mkv"},
                               {"mediaKey", "item-4"},
                               {"width", 1280},
                               {"height", 720},
                               {"fps", 23.976},
                               {"duration", 61.5},
                               {"paused", false}}));
    EXPECT_EQ(run(json::array({"get_property", "path"})), json("/v/a.mkv"));
    EXPECT_EQ(run(json::array({"get_property", "duration"})), json(61.5));
    EXPECT_EQ(run(json::array({"get_property", "container-fps"})), json(23.976));
    EXPECT_EQ(run(json::array({"get_property", "pause"})), json(false));
    EXPECT_EQ(run(json::array({"get_property", "video-params"})).value()["w"], 1280);

    // Only `enabled` given: the rest reads as nothing, 0 and paused.
    ASSERT_TRUE(report(*this, {{"enabled", true}}));
    EXPECT_EQ(run(json::array({"get_property", "path"})), std::unexpected(std::string("property unavailable")));
    // Nothing is kept of the report before: its 1280 and 23.976 are gone, so a report replaces the
    // record rather than adding to it.
    EXPECT_EQ(bridge->state.width, 0u);
    EXPECT_EQ(bridge->state.fps, 0.0);
    EXPECT_TRUE(bridge->state.paused);
    EXPECT_TRUE(bridge->state.playback_active);
    // A report with the filter off sends nothing to the page.
    EXPECT_TRUE(events.empty());
}

TEST_F(BridgeFixture, APlaybackEndTurnsTheFilterOffAndClearsTheMedia) {
    mirrowdale::testing::LogCapture log;
    ASSERT_TRUE(report(*this, {{"enabled", true}, {"path", "/v/a.mkv"}, {"mediaKey", "item-4"}, {"fps", 24.0}}));
    // While it is off an end changes the record only: no event, no files touched.
    ASSERT_TRUE(report(*this, {{"enabled", false}, {"fps", 24.0}}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log.count("[SVPManager] disabling interpolation filter"), 0u);

    ASSERT_TRUE(report(*this, {{"enabled", true}, {"path", "/v/a.mkv"}, {"mediaKey", "item-4"}, {"fps", 24.0}}));
    // With the source at 24 this rule gives 24 * 5 / 2 = 60, which sets the filter's rate apart
    // from the source's in the check below.
    auto path = script("a.vpy", "x = 'rate:{num:5,den:2}'");
    ASSERT_EQ(run(json::array({"vf", "add", "@svp:vapoursynth=" + path.string() + ":4:25"})), json(nullptr));
    // A report of new media while on leaves the Manager's graph in place.
    ASSERT_TRUE(report(*this, {{"enabled", true}, {"path", "/v/b.mkv"}, {"mediaKey", "item-5"}, {"fps", 24.0}}));
    EXPECT_TRUE(fs::exists(dir / "filter"));
    EXPECT_DOUBLE_EQ(run(json::array({"get_property", "estimated-vf-fps"}))->get<double>(), 60.0);

    // The end carries a path and key of its own: they are cleared all the same.
    ASSERT_TRUE(report(*this, {{"enabled", false}, {"path", "/v/b.mkv"}, {"mediaKey", "item-5"}, {"fps", 25.0}}));
    EXPECT_FALSE(fs::exists(dir / "filter"));
    EXPECT_FALSE(fs::exists(dir / "script"));
    EXPECT_FALSE(active_manager_graph(*bridge->runtime.snapshots));
    EXPECT_EQ(log.count("[SVPManager] disabling interpolation filter"), 1u);
    // One event for turning on and one for turning off; the report of new media between them sent
    // none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1],
              (std::pair<std::string, json>{
                  "svp-manager-filter-changed",
                  {{"enabled", false}, {"scriptPath", nullptr}, {"graphRevision", nullptr}, {"mediaKey", "item-5"}}}));
    EXPECT_FALSE(bridge->state.media_path);
    EXPECT_FALSE(bridge->state.media_key);
    EXPECT_FALSE(bridge->state.playback_active);
    // The estimate drops from the filter's 60 to the rate that came with the end.
    EXPECT_EQ(bridge->state.estimated_vf_fps, 25.0);
    EXPECT_EQ(run(json::array({"get_property", "vf"})), json::array());
}

// A holder that left by an exception breaks its lock for everyone after it.
void break_lock(SvpLock& lock) {
    try {
        // The guard is destroyed while the exception unwinds, and that marks the lock as broken.
        // The throw therefore has to happen inside the guard's scope.
        SvpLockGuard guard(lock);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
}

TEST_F(BridgeFixture, BrokenLocksAreAnsweredAndChangeNothing) {
    load(30);
    auto path = script("a.vpy", "clip.set_output()");
    ASSERT_EQ(run(json::array({"vf", "add", "@svp:vapoursynth=" + path.string()})), json(nullptr));
    // Two locks are involved: this one covers turning the filter on or off, the other the playback
    // record. Each is broken alone so that its own error shows.
    break_lock(*bridge->runtime.transition_lock);
    EXPECT_EQ(report(*this, {{"enabled", false}}), std::unexpected(std::string("transition state poisoned")));
    EXPECT_TRUE(fs::exists(dir / "filter"));
    // The end failed before it reached the record, so the media is not cleared.
    EXPECT_EQ(bridge->state.media_path, "/v/clip.mp4");
    // A report with `enabled` true takes no transition lock.
    EXPECT_TRUE(report(*this, {{"enabled", true}, {"path", "/v/other.mp4"}}));

    // Mended by hand, since otherwise the end report below would fail on this lock and not reach
    // the record's.
    bridge->runtime.transition_lock->poisoned = false;
    break_lock(bridge->playback.lock);
    EXPECT_EQ(report(*this, {{"enabled", true}}), std::unexpected(std::string("SVP state unavailable")));
    // With a broken record the filter reads as off: nothing is removed, and the record answers.
    EXPECT_EQ(report(*this, {{"enabled", false}}), std::unexpected(std::string("SVP state unavailable")));
    EXPECT_TRUE(fs::exists(dir / "filter"));
}

TEST(SvpPlaybackUpdateReader, ObjectsArraysAndTheirErrors) {
    // The array form goes by position: enabled, path, width, height, fps, duration, paused, media
    // key. The whole number 10 is accepted for the duration.
    auto full = read_svp_playback_update(json::array({true, "/v/a.mkv", 640, 480, 29.97, 10, false, "k"})).value();
    EXPECT_TRUE(full.enabled);
    EXPECT_EQ(full.path, "/v/a.mkv");
    EXPECT_EQ(full.height, 480u);
    EXPECT_EQ(full.duration, 10.0);
    EXPECT_EQ(full.paused, false);
    EXPECT_EQ(full.media_key, "k");
    // A null counts as absent, and an unknown key is ignored.
    auto nulls = read_svp_playback_update(json{{"enabled", false}, {"path", nullptr}, {"extra", 1}}).value();
    EXPECT_FALSE(nulls.path);
    // A shorter array is enough as long as it has enabled; the rest counts as absent.
    EXPECT_FALSE(read_svp_playback_update(json::array({false})).value().fps);

    struct Case {
        json value;
        std::string error;
    } cases[] = {
        {json{{"width", 3}}, "missing field `enabled`"},
        {json{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {json{{"enabled", true}, {"width", -1}}, "invalid value: integer `-1`, expected u32"},
        {json{{"enabled", true}, {"fps", "24"}}, "invalid type: string \"24\", expected f64"},
        {json::array(), "invalid length 0, expected struct SvpPlaybackUpdate with 8 elements"},
        {json::array({true, nullptr, 0, 0, 0, 0, true, nullptr, 9}),
         "invalid length 9, expected fewer elements in array"},
        {json("on"), "invalid type: string \"on\", expected struct SvpPlaybackUpdate"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_svp_playback_update(c.value).error(), c.error) << c.value.dump();
}

// A stand-in Manager client on the control socket.
int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct then supplies the
    // terminator. A longer path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // After 10 seconds without data a read fails, so a reply that never comes makes a test fail
    // instead of hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// Sends one line and answers the reply line, or "" when the connection was closed.
std::string ask(int fd, std::string_view line) {
    std::string out(line);
    out += "\n";
    if (::write(fd, out.data(), out.size()) < 0) return "";
    std::string reply;
    char c = 0;
    // Reads one byte at a time so that nothing after the newline is taken, and the next call on
    // this socket starts at its own reply. A close, an error or the time limit ends the loop, and
    // a partial reply is dropped.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return reply;
        reply.push_back(c);
    }
    return "";
}

// Runs the bridge's coroutine on a thread of its own and follows it through the captured log,
// which is how the tests learn that it is listening or has given up.
struct SocketFixture : BridgeFixture {
    void start() {
        // Spawned before the thread starts, because run() returns at once when the context has no
        // work.
        boost::asio::co_spawn(io, run_svp_manager_bridge(bridge), boost::asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    bool wait_listening() {
        // Asks every 10 ms, up to 200 times, so it gives up after about 2 seconds.
        for (int i = 0; i < 200; ++i) {
            if (log.count("[SVPManager] MPV-compatible control backend listening on") > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // For a bridge that is expected to give up: waits for its first log line, about 2 seconds at
    // most, then ends the thread so the results can be read without it.
    void wait_idle() {
        for (int i = 0; i < 200 && log.count("[SVPManager]") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
        if (thread.joinable()) thread.join();
    }
    // The thread uses io and the members of the base, so it has to be joined before any of them is
    // destroyed; destroying a thread that is still joinable would also end the program. After
    // wait_idle there is nothing left to join.
    ~SocketFixture() override {
        io.stop();
        if (thread.joinable()) thread.join();
    }
    mirrowdale::testing::LogCapture log;
    boost::asio::io_context io;
    std::thread thread;
};

TEST_F(SocketFixture, OneControllerProcessAtATime) {
    fs::path path = bridge->runtime.mpv_control_path;
    {
        // A stale socket of ours, with nobody listening, is replaced.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // bind creates the socket file, and closing the descriptor does not remove it. That leaves
        // a path at which a connection is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    start();
    ASSERT_TRUE(wait_listening());
    EXPECT_EQ(link_mode_of(path), static_cast<mode_t>(0600));

    int first = connect_to(path);
    // A second connection from the same process is served as well: the slot belongs to the
    // process, not to the connection.
    int second = connect_to(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ask(first, R"({"command":["get_property","pause"],"request_id":7})"),
              R"({"data":true,"error":"success","request_id":7})");
    EXPECT_EQ(ask(second, R"({"command":["get_property","mpv-version"],"request_id":1})"),
              R"({"data":"mpv v0.41.0","error":"success","request_id":1})");

    // Another process is turned away while this one holds the slot, and admitted after.
    // Another process: a small Python client, so the child never runs this process's threads' code.
    auto other_process = [&path]() -> int {
        util::RunOptions options;
        // The exit status tells the outcome: 10 for a connection closed without data, 0 for a
        // reply naming mpv, 20 for any other reply. A reset while sending or receiving counts as
        // closed.
        options.spawn.argv = {"/usr/bin/python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "s.settimeout(10)\n"
                              "s.connect(sys.argv[1])\n"
                              "try:\n"
                              "    s.sendall(b'{\"command\":[\"client_name\"]}\\n')\n"
                              "    data = s.recv(200)\n"
                              "except OSError:\n"
                              "    data = b''\n"
                              "sys.exit(10 if not data else 0 if b'\"mpv\"' in data else 20)\n",
                              path.string()};
        // Longer than the client's own 10 second limit, so the client normally ends by itself and
        // gives its status.
        options.timeout = std::chrono::seconds(30);
        auto ran = util::run(options);
        return ran ? ran->status.code.value_or(-1) : -1;
    };
    EXPECT_EQ(other_process(), 10);  // closed without a reply
    EXPECT_EQ(log.count("[SVPManager] rejecting competing controller process"), 1u);
    ::close(first);
    ::close(second);
    // The bridge sees the two closes on its own thread some time later, so the test waits for the
    // slot to empty, about 2 seconds at most. Without the wait the next client could still be
    // turned away.
    for (int i = 0; i < 200; ++i) {
        {
            // The mutex is held for one look at a time, so the bridge can take it to clear the
            // slot.
            std::lock_guard lock(bridge->controller_mutex);
            if (!bridge->controller) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(other_process(), 0);
}

// The unix sockets a process holds, by their path (from the kernel's table of unix sockets).
std::vector<std::string> unix_socket_paths_of(pid_t pid) {
    std::map<std::string, std::string> paths;  // inode -> path
    std::ifstream table("/proc/net/unix");
    std::string line;
    // Skips the heading of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        // A socket without a name has no last field, so path stays empty and the socket is left
        // out.
        if (!path.empty()) paths[inode] = path;
    }
    std::vector<std::string> held;
    std::error_code ec;
    // With an error code a process that is gone gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        auto target = fs::read_symlink(entry.path(), ec).string();
        if (!target.starts_with("socket:[")) continue;
        // Cuts out the inode: socket:[12345] has 14 characters, 8 of them before the number and
        // one after, so 14 - 9 = 5 are kept.
        auto it = paths.find(target.substr(8, target.size() - 9));
        if (it != paths.end()) held.push_back(it->second);
    }
    return held;
}

TEST_F(SocketFixture, AChildInheritsNeitherTheListenerNorAConnection) {
    start();
    ASSERT_TRUE(wait_listening());
    int client = connect_to(bridge->runtime.mpv_control_path);
    ASSERT_GE(client, 0);
    // Answered, so the connection has been taken and is being served.
    ASSERT_EQ(ask(client, R"({"command":["client_name"],"request_id":1})"),
              R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":1})");
    // The listener and the connection it took carry the socket's name; our client has none.
    ASSERT_GE(unix_socket_paths_of(::getpid()).size(), 2u);
    // A child started as the web view starts its processes: every descriptor left open is kept.
    char program[] = "/bin/sleep";
    // Long enough for the child to be alive while its descriptors are read.
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    pid_t child = -1;
    // No file actions are given, so what the child does not inherit is decided by the
    // close-on-exec flag of each descriptor alone.
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    // Has to be read before the kill, since the entries under /proc go away with the process; the
    // result is checked after the cleanup.
    auto held = unix_socket_paths_of(child);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(client);
    EXPECT_EQ(held, std::vector<std::string>{});
}

TEST_F(SocketFixture, ARegularFileAtThePathStopsTheBridge) {
    // Written before the bridge starts, so the bridge finds it when it prepares its path.
    std::ofstream(bridge->runtime.mpv_control_path) << "not a socket";
    start();
    wait_idle();
    EXPECT_EQ(log.count("[SVPManager] bridge unavailable: refusing to remove an unowned control-socket path"), 1u);
    std::ifstream in(bridge->runtime.mpv_control_path);
    // The refusal must also leave the content as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a socket");
}

TEST_F(SocketFixture, ALiveOwnerKeepsThePath) {
    start();
    ASSERT_TRUE(wait_listening());
    mirrowdale::testing::LogCapture second_log;
    boost::asio::io_context other;
    boost::asio::co_spawn(
        other, run_svp_manager_bridge(std::make_shared<SvpBridge>(bridge->runtime, SvpBridgeShell{}, ::geteuid())),
        boost::asio::detached);
    // Returns because the second bridge gives up and its coroutine ends. Had it taken over the
    // path, it would be listening and this call would not come back.
    other.run();
    EXPECT_EQ(
        second_log.count("[SVPManager] " + bridge->runtime.mpv_control_path + " is already owned by another process"),
        1u);
    // The first bridge can still be reached at the path, so the second attempt did not remove or
    // replace its socket file.
    int fd = connect_to(bridge->runtime.mpv_control_path);
    EXPECT_EQ(ask(fd, R"({"command":["client_name"],"request_id":2})"),
              R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":2})");
    ::close(fd);
}

}  // namespace
}  // namespace mirrowdale::shell_logic
