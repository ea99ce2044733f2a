// The native player end to end without a display: the commands on a handle whose GUI thread is
// a plain thread, the runtime with the test helper as its child, the worker's state updates and
// webview events, the dma-buf registry, and a GTK side replaced by a stand-in that hands every
// frame back as the real one does.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/native_video.hpp"
#include "helper_harness.hpp"
#include "native_video/runtime_worker.hpp"
#include "native_video/surface_platform.hpp"
#include "native_video/surface_registry.hpp"
#include "native_video/webview_events.hpp"
#include "shell_logic/call_command.hpp"
#include "shell_logic/fake_handle.hpp"

namespace mirrowdale::native_video {
namespace {

using helper_testing::HelperEnv;
using helper_testing::read_report;
using nlohmann::json;
using shell_logic::testing::answer_error;
using shell_logic::testing::answer_value;
using shell_logic::testing::call_command;
using shell_logic::testing::FakeHandle;

// Stands in for the GTK side: maps each shared-memory surface, "draws" each frame by reading its
// first byte, and hands it back through the helper control sender as the GL path does.
class ScriptedPlatform final : public SurfacePlatform {
public:
    // Atomic because the tests poll these counters while the player's other threads are still
    // calling into the platform.
    std::atomic<int> surfaces{0}, frames{0}, hud_updates{0};
    std::atomic<int> overlay_builds{0}, hides{0};
    // Keyed by buffer id. The length is kept beside the address because munmap needs it in the
    // destructor.
    std::map<std::uint32_t, std::pair<void*, std::size_t>> maps;

    ~ScriptedPlatform() override {
        for (auto& [id, m] : maps) ::munmap(m.first, m.second);
    }
    // Handles two kinds of job. A created surface is mapped and counted, and any other packet that
    // carries a release token counts as a frame and is answered at once with that token.
    void run_gtk_surface_job(GtkSurfaceJob job) override {
        if (auto* c = std::get_if<SurfaceCreated>(&job.packet.message)) {
            struct stat st {};
            ::fstat(job.packet.fds[0].get(), &st);
            // The length comes from the descriptor itself, not from the message. The mapping stays
            // valid after the job's descriptor is closed.
            void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED,
                             job.packet.fds[0].get(), 0);
            // A failed mapping is not stored, so the destructor never unmaps an invalid address,
            // but the surface still counts as received.
            if (m != MAP_FAILED) maps[c->descriptor.buffer_id] = {m, static_cast<std::size_t>(st.st_size)};
            ++surfaces;
            return;
        }
        // A job without a token is neither counted nor answered, so `frames` equals the number of
        // releases this platform tried to send. A failed send is ignored.
        if (job.release) {
            ++frames;
            (void)send_helper_command(job.helper_control, ReleaseSurface{*job.release});
        }
    }
    // Switched on by the registry test to see what becomes of a lease when the import is refused.
    std::atomic<bool> fail_dmabuf{false};
    void present_dmabuf_frame(DmabufPresentJob job) override {
        // The reply is sent before the method returns, so the sender of the job gets its result
        // without a real GL import. An empty Reply means success.
        send_reply(job.reply, fail_dmabuf ? Reply(std::unexpected(std::string("GL import failed"))) : Reply{});
    }
    void attach_viewport_for_first_frame(shell_logic::AppHandle&, std::uint64_t) override {}
    void update_native_hud(shell_logic::AppHandle&, const NativeVideoEvent&) override { ++hud_updates; }
    void update_gpu_path_label(shell_logic::AppHandle&, const NativeVideoEvent&, std::optional<double>, bool) override {
    }
    void update_interpolation_combo(std::vector<std::string>, std::optional<std::string>) override {}
    void update_track_choosers(shell_logic::AppHandle&, std::uint64_t, std::vector<TrackInfo>,
                               std::vector<TrackInfo>) override {}
    void add_subtitle_track_choice(shell_logic::AppHandle&, std::uint64_t, TrackInfo) override {}
    void show_subtitle_lines(shell_logic::AppHandle&, std::uint64_t, std::vector<std::string>) override {}
    void update_status_labels(std::string, bool) override {}
    // Always succeeds. The count lets a test prove that the web fallback does not build an
    // overlay.
    Reply build_overlay(shell_logic::AppHandle&) override {
        ++overlay_builds;
        return {};
    }
    void hide_native_viewport() override { ++hides; }
    // Accepts any rectangle, so a viewport command that fails in these tests was refused before it
    // got here.
    Reply update_native_viewport(int, int, int, int, bool) override { return {}; }
    void apply_display_mode(const std::string&) override {}
    // Always an error, with a fixed text. The command test looks for this text to prove that a
    // release with the current generation got past the guard and reached the platform.
    Reply release_viewport() override { return std::unexpected(std::string("native viewport is not attached")); }
};

// Capabilities under which an open takes the native path. A default-constructed object leads to
// the web player instead, as the first open test shows.
NativeVideoCapabilities native_allowed() {
    NativeVideoCapabilities c;
    c.native_renderer_available = true;
    c.safe_mode = false;
    c.desktop_player_mode = DesktopPlayerMode::Native;
    return c;
}

// One complete player per test. The handle is declared first and therefore destroyed last, after
// the test's own references to the state and the platform.
struct Player {
    FakeHandle handle;
    std::shared_ptr<NativeVideoState> state;
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();

    explicit Player(NativeVideoCapabilities caps = native_allowed()) {
        state = std::make_shared<NativeVideoState>(false, true, caps);
        handle.states().manage(state);
        handle.states().manage(std::static_pointer_cast<SurfacePlatform>(platform));
        shell_logic::register_native_video_commands(handle.commands());
    }
    ~Player() {
        // The runtime is stopped while the handle its worker uses still exists.
        std::optional<NativeVideoRuntime> r;
        {
            std::lock_guard lock(state->runtime_lock);
            // A moved-from optional still counts as holding a value, so it is reset explicitly
            // while the lock is held. Whoever takes the lock next then finds no runtime.
            r = std::move(state->runtime);
            state->runtime.reset();
        }
        // Shut down after the lock is released, so a thread that needs the runtime lock during the
        // shutdown is not blocked by this one.
        if (r) shutdown_native_video_runtime(std::move(*r));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the workers to be gone, because they still use the handle that is about to be
        // destroyed. The ten-second limit keeps a stuck worker from hanging the whole run.
        while (live_runtime_workers() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return handle.events_so_far();
    }
    // Waits until an event `name` whose payload contains `needle` was emitted.
    bool wait_event(const std::string& name, const std::string& needle,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Polls until the limit and returns false when it passes. A steady clock is used so that a
        // change of the system time cannot shorten or stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Searches everything emitted so far on each pass, so an event that came before the
            // call is found as well. For the same reason, two waits in a row do not prove the
            // order of their events.
            for (const auto& [n, payload] : events())
                if (n == name && payload.find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

std::string clip_file(const mirrowdale::testing::TempDir& dir) {
    auto path = dir.path() / "clip.mp4";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << "not decoded: the helper paints its pattern";
    return path.string();
}

TEST(NativeVideoOpen, AsBuiltEveryVideoGoesToTheWebPlayer) {
    mirrowdale::testing::TempDir dir;
    const std::string report = (dir.path() / "report.json").string();
    // The report path is set although no helper should run: a helper that did start would leave a
    // file there, and its absence is checked at the end.
    HelperEnv env{{"MIRROWDALE_NATIVE_VIDEO_HELPER", helper_testing::test_helper_path()},
                  {"MIRROWDALE_TEST_HELPER_REPORT", report}};
    for (auto mode : {"react", "native", "native_svp"}) {
        // A fresh player for each mode, so each open is the first of its state and gets generation
        // 1.
        Player player(NativeVideoCapabilities{});
        auto caps =
            answer_value(call_command(player.handle, "native_video_set_desktop_player_mode", json{{"mode", mode}}));
        // The expected text is parsed and dumped again, so both sides have the same key order and
        // spacing. Doubled braces are literal braces for fmt.
        EXPECT_EQ(
            caps.dump(),
            json::parse(
                fmt::format(
                    R"({{"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"{}"}})",
                    mode))
                .dump());
        // The negative resume position must come back as 0.0 in the snapshot.
        auto snap = answer_value(call_command(player.handle, "native_video_open",
                                              json{{"itemId", 42}, {"path", clip_file(dir)}, {"resumePosition", -5}}));
        EXPECT_EQ(snap["presentation"], "web_fallback");
        EXPECT_EQ(snap["generation"], 1);
        EXPECT_EQ(snap["position"], 0.0);
        EXPECT_EQ(snap["item_id"], 42);
        EXPECT_EQ(snap["playback"]["volume"], 1.0);
        EXPECT_EQ(player.platform->overlay_builds.load(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(report)) << "no helper may start on the fallback branch";
}

// The renderer switched on after the start changes both the capabilities the page reads and the
// open command's choice, and so does switching it off again.
TEST(NativeVideoOpen, ARendererMadeAvailableLaterTakesTheNativePath) {
    mirrowdale::testing::TempDir dir;
    HelperEnv env{{"MIRROWDALE_NATIVE_VIDEO_HELPER", helper_testing::test_helper_path()}};
    Player player(NativeVideoCapabilities{});
    // The first argument is the availability of the renderer and the second is the safe mode, as
    // the capabilities read below confirm.
    player.state->set_native_renderer(true, false);
    answer_value(call_command(player.handle, "native_video_set_desktop_player_mode", json{{"mode", "native"}}));
    EXPECT_EQ(
        answer_value(call_command(player.handle, "native_video_capabilities", json::object())).dump(),
        json::parse(
            R"({"desktop_shell":true,"native_renderer_available":true,"safe_mode":false,"desktop_player_mode":"native"})")
            .dump());
    auto snap = answer_value(call_command(player.handle, "native_video_open",
                                          json{{"itemId", 9}, {"path", clip_file(dir)}, {"resumePosition", 0}}));
    // The command answers while the native side is still being prepared. The change to
    // `native_video` arrives later as an event, hence the wait.
    EXPECT_EQ(snap["presentation"], "preparing_native");
    EXPECT_TRUE(player.wait_event("native-video-snapshot", R"("presentation":"native_video")"));

    // Only the renderer is switched off and the mode stays `native`, so the fallback of the next
    // open comes from the availability and not from the chosen mode.
    player.state->set_native_renderer(false, true);
    EXPECT_EQ(
        answer_value(call_command(player.handle, "native_video_capabilities", json::object())).dump(),
        json::parse(
            R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"native"})")
            .dump());
    auto next = answer_value(call_command(player.handle, "native_video_open",
                                          json{{"itemId", 10}, {"path", clip_file(dir)}, {"resumePosition", 0}}));
    EXPECT_EQ(next["presentation"], "web_fallback");
}

TEST(NativeVideoOpen, FramesReachTheSurfaceAndEveryOneGoesBackOnce) {
    mirrowdale::testing::TempDir dir;
    const std::string report = (dir.path() / "report.json").string();
    HelperEnv env{{"MIRROWDALE_NATIVE_VIDEO_HELPER", helper_testing::test_helper_path()},
                  {"MIRROWDALE_TEST_HELPER_REPORT", report},
                  {"MIRROWDALE_TEST_HELPER_FRAMES", "40"}};
    // Lives outside the block because it is compared with the helper's report, which is read only
    // after the player has been destroyed.
    int seen_frames = 0;
    {
        // The inner block ends the player before the report is read: its destructor stops the
        // runtime, so the totals are final by then.
        Player player;
        auto snap = answer_value(call_command(player.handle, "native_video_open",
                                              json{{"itemId", 7}, {"path", clip_file(dir)}, {"resumePosition", 12.5}}));
        EXPECT_EQ(snap["presentation"], "preparing_native");
        EXPECT_EQ(snap["position"], 12.5);
        ASSERT_TRUE(player.wait_event("native-video-snapshot", R"("presentation":"native_video")"));
        // A loaded machine makes the helper drop frames for want of a free buffer; wait until
        // the stream has run out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Starting at -1 forces at least one pass. The loop ends when two readings half a second
        // apart agree: with 31 and then 31 the stream counts as finished, with 31 and then 35 it
        // waits again.
        int seen = -1;
        while (player.platform->frames.load() != seen && std::chrono::steady_clock::now() < deadline) {
            seen = player.platform->frames.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // The helper shares three buffers, each announced once. Forty frames pass through them,
        // which works only if buffers are handed back.
        EXPECT_EQ(player.platform->surfaces.load(), 3);
        EXPECT_GT(player.platform->frames.load(), 0);
        EXPECT_GT(player.platform->hud_updates.load(), 0);
        EXPECT_TRUE(player.wait_event("native-video-event", R"("type":"media_opened","generation":1)"));

        // Playback commands reach the helper clamped; lifecycle commands may not go that way.
        EXPECT_TRUE(
            answer_value(call_command(player.handle, "native_video_set_volume", json{{"volume", 3}})).is_null());
        EXPECT_TRUE(
            answer_value(call_command(player.handle, "native_video_set_speed", json{{"speed", 0.1}})).is_null());
        // Engine names are case-sensitive: `SVP` is refused here, while `svp` in the next call
        // gets as far as the check of the frame rate.
        EXPECT_EQ(answer_error(call_command(player.handle, "native_video_set_interpolation",
                                            json{{"engine", "SVP"}, {"targetFps", 60}})),
                  "unsupported native interpolation engine: SVP");
        // One above the upper limit of 240, so an off-by-one in the range check would be noticed.
        EXPECT_EQ(answer_error(call_command(player.handle, "native_video_set_interpolation",
                                            json{{"engine", "svp"}, {"targetFps", 241}})),
                  "native interpolation target FPS must be between 24 and 240");
        // Called directly, without a command around it. The function itself must refuse to close
        // media, whoever calls it.
        EXPECT_EQ(shell_logic::send_playback_command(*player.state, HelperCommand::close_media(1)).error(),
                  "media lifecycle commands must use the coordinator");
        // Showing an image starts generation 2 and also closes the video of generation 1, which
        // the helper's report confirms below.
        auto image = answer_value(call_command(player.handle, "native_video_show_image", json{{"itemId", 9}}));
        EXPECT_EQ(image["presentation"], "react_image");
        EXPECT_EQ(image["generation"], 2);
        EXPECT_EQ(image["item_id"], 9);
        // Gives frames still on their way time to be counted before the total is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen_frames = player.platform->frames.load();
    }
    auto r = read_report(report);
    // The helper skips a frame when no buffer is free, so the number sent varies with the load of
    // the machine. Only the sum of sent and dropped frames is fixed at 40.
    EXPECT_EQ(r["frames_sent"].get<int>() + r["dropped"].get<int>(), 40);
    // Together these checks balance the books: each frame sent was seen once by the platform and
    // released once, with no token repeated, unknown or still open.
    EXPECT_EQ(r["frames_sent"], seen_frames);
    EXPECT_EQ(r["releases"], seen_frames);
    EXPECT_EQ(r["duplicate_releases"], 0);
    EXPECT_EQ(r["unknown_releases"], 0);
    EXPECT_EQ(r["outstanding"], 0);
    EXPECT_EQ(r["ended"], true);
    // The commands are stored as strings inside JSON, so dumping them escapes their quotes. That
    // is why the texts searched for contain backslashes.
    const auto commands = r["commands"].dump();
    EXPECT_NE(commands.find(R"({\"type\":\"open_media\",\"generation\":1,\"item_id\":7)"), std::string::npos)
        << commands;
    // The volume 3 sent above arrived as 1.0, and the speed 0.1 as 0.5, so clamping takes place
    // before the helper is told.
    EXPECT_NE(commands.find(R"({\"type\":\"set_volume\",\"volume\":1.0})"), std::string::npos);
    EXPECT_NE(commands.find(R"({\"type\":\"set_speed\",\"speed\":0.5})"), std::string::npos);
    EXPECT_NE(commands.find(R"({\"type\":\"close_media\",\"generation\":1})"), std::string::npos);
}

TEST(NativeVideoRecovery, OneRestartPerGenerationThenTheWebPlayer) {
    mirrowdale::testing::TempDir dir;
    HelperEnv env{{"MIRROWDALE_NATIVE_VIDEO_HELPER", helper_testing::test_helper_path()},
                  {"MIRROWDALE_TEST_HELPER_SCRIPT", "crash_after:3"}};
    Player player;
    answer_value(call_command(player.handle, "native_video_open",
                              json{{"itemId", 3}, {"path", clip_file(dir)}, {"resumePosition", 0}}));
    // The first crash is answered with a restart of the same generation. The restarted helper runs
    // under the same script and crashes again, and this time the player gives up and falls back to
    // the web player.
    EXPECT_TRUE(player.wait_event("native-video-runtime-recovered", R"({"generation":1,"reason":"helper_exit"})"));
    EXPECT_TRUE(player.wait_event("native-video-snapshot", R"("presentation":"web_fallback")"));
    EXPECT_TRUE(player.wait_event("native-video-runtime-exited", "false"));
}

TEST(NativeVideoCommands, GenerationGuardsAndViewport) {
    Player player;
    // Generation 5 does not match the fresh state, which is at 0. A late first-frame message is
    // answered with null and is not an error.
    EXPECT_TRUE(
        answer_value(call_command(player.handle, "native_video_first_frame", json{{"generation", 5}})).is_null());
    // Generation 0 is the current one of a fresh state, so this failure is accepted and moves the
    // player to the web fallback.
    auto failed = answer_value(call_command(player.handle, "native_video_renderer_failed", json{{"generation", 0}}));
    EXPECT_EQ(failed["presentation"], "web_fallback");
    // A stale generation answers false without touching the platform. The current one, in the next
    // call, gets through and returns the platform's error.
    EXPECT_EQ(answer_value(call_command(player.handle, "native_video_release_viewport", json{{"generation", 4}})),
              false);
    EXPECT_EQ(answer_error(call_command(player.handle, "native_video_release_viewport", json{{"generation", 0}})),
              "native viewport is not attached");
    // Nothing was opened, so there is no runtime to take the command and the caller gets an error,
    // not a silent success.
    EXPECT_EQ(answer_error(call_command(player.handle, "native_video_set_volume", json{{"volume", 0.5}})),
              "native video runtime is not running");
    // Mode names are matched exactly: `Fill` is unknown, `fill` is stored in the snapshot.
    auto bad = call_command(player.handle, "native_video_set_display_mode", json{{"mode", "Fill"}});
    EXPECT_NE(answer_error(bad).find("unknown variant `Fill`"), std::string::npos);
    EXPECT_TRUE(
        answer_value(call_command(player.handle, "native_video_set_display_mode", json{{"mode", "fill"}})).is_null());
    EXPECT_EQ(player.state->snapshot().playback.display_mode, "fill");
    // 2147483648 is one more than a signed 32-bit integer can hold, so it must be refused and not
    // wrap to a negative width.
    auto wide = call_command(
        player.handle, "native_video_set_viewport",
        json{{"request", {{"x", 0}, {"y", 0}, {"width", 2147483648ll}, {"height", 1}, {"visible", true}}}});
    EXPECT_FALSE(wide->ok);
    // The array form needs all five values, and here `visible` is missing.
    auto four = call_command(player.handle, "native_video_set_viewport", json{{"request", json::array({1, 2, 3, 4})}});
    EXPECT_FALSE(four->ok);
    // A negative offset, a width of 0 and an unknown key are all accepted.
    EXPECT_TRUE(
        answer_value(
            call_command(
                player.handle, "native_video_set_viewport",
                json{{"request", {{"x", -4}, {"y", 2}, {"width", 0}, {"height", 9}, {"visible", true}, {"extra", 1}}}}))
            .is_null());
}

// Feeds the worker messages directly and lets it finish when the inbox closes.
void run_worker(Player& player, std::vector<NativeVideoEvent> events, HelperControlSender control = {}) {
    auto [tx, rx] = Channel<RuntimeMessage>::make();
    // All messages are queued before the worker starts, so it handles them in exactly this order.
    for (auto& e : events) (void)tx.send(HelperEventMessage{std::move(e)});
    // Dropping the sender closes the inbox. Without this the worker would wait for more messages
    // and the call below would not return.
    tx.reset();
    // Runs on the calling thread, so when it returns the state can be checked without any waiting.
    run_native_video_runtime(player.handle, std::move(control), std::move(rx), 1);
}

NativeVideoEvent event_line(const std::string& line) {
    auto e = deserialize_native_video_event(line);
    EXPECT_TRUE(e) << e.error();
    return *e;
}

TEST(NativeVideoWorker, PlaybackValuesAreClampedAndStaleEventsDropped) {
    Player player;
    {
        // Sets the current generation to 4, which makes the event of generation 3 stale.
        std::lock_guard lock(player.state->state_lock);
        player.state->state.generation = 4;
    }
    // The first event is out of range in nearly every field, the second is stale, and the third
    // has no generation and is therefore not treated as stale.
    run_worker(player,
               {event_line(R"({"type":"playback_state","generation":4,"position":-3,"duration":20,"paused":true,)"
                           R"("volume":1.7,"speed":10,"subtitle_delay":-45,"interpolation_engine":"SVP",)"
                           R"("interpolation_target_fps":10})"),
                event_line(R"({"type":"playback_state","generation":3,"position":5,"duration":20,"paused":false})"),
                event_line(R"({"type":"recoverable_error","message":"late"})")});
    auto p = player.state->snapshot().playback;
    // Clamping turns position -3 into 0, volume 1.7 into 1.0, speed 10 into 4.0, delay -45 into
    // -30 and target 10 into 24.
    EXPECT_EQ(p.position, 0);
    EXPECT_EQ(p.volume, 1.0);
    EXPECT_EQ(p.speed, 4.0);
    EXPECT_EQ(p.subtitle_delay, -30);
    EXPECT_EQ(p.svp_target_fps, 24u);
    // The engine was given as `SVP`, which does not count as `svp`.
    EXPECT_FALSE(p.svp_enabled);
    // Still true from the first event. The stale one said false and must not have changed it.
    EXPECT_TRUE(player.state->last_paused.load());
    int helper_events = 0;
    for (const auto& [name, payload] : player.events())
        if (name == "native-video-event") ++helper_events;
    // Two of the three events are passed on: the current playback state and the error without a
    // generation.
    EXPECT_EQ(helper_events, 2);  // the stale playback_state is not passed on
}

TEST(NativeVideoWorker, DiagnosticsMergeMatchesModeWords) {
    // The counters are global to the process. They are cleared here and again at the end, so
    // values do not leak from or into other tests.
    shm_presentation_counters.reset();
    dmabuf_presentation_counters.reset();
    shm_presentation_counters.accepted = 10, shm_presentation_counters.draw_completed = 9;
    shm_presentation_counters.dropped = 20, shm_presentation_counters.queue_depth = 2;
    shm_presentation_counters.queue_latency_us = 1500;
    dmabuf_presentation_counters.accepted = 5, dmabuf_presentation_counters.draw_completed = 4;
    // The helper's drop count is 11 below 2 to the power of 64. Adding the 20 drops of the
    // shared-memory counter would wrap round to 9, so the sum has to stop at the maximum.
    const std::string base = R"({"type":"diagnostics","generation":1,"produced_fps":60,"presented_fps":59,)"
                             R"("dropped_frames":18446744073709551605,"zero_cpu_copy":false,"queue_depth":7)";
    // Both mode texts contain the word `copy`, so the choice of counters cannot rest on that word
    // alone.
    auto shm = event_line(base + R"(,"surface_mode":"copy/shared_memory"})");
    merge_diagnostics(shm, shm_presentation_counters, dmabuf_presentation_counters);
    EXPECT_EQ(shm.u64("accepted_frames"), 10u);
    // For shared memory the counter's depth of 2 replaces the 7 sent by the helper. For dma-buf,
    // below, the helper's 7 stays.
    EXPECT_EQ(shm.u64("queue_depth"), 2u);
    // The counter holds microseconds and the event milliseconds, so 1500 becomes 1.5.
    EXPECT_EQ(shm.f64("queue_latency_ms"), 1.5);
    EXPECT_EQ(shm.u64("dropped_frames"), std::numeric_limits<std::uint64_t>::max());
    auto dma = event_line(base + R"(,"surface_mode":"zero-copy dma_buf"})");
    merge_diagnostics(dma, shm_presentation_counters, dmabuf_presentation_counters);
    EXPECT_EQ(dma.u64("accepted_frames"), 5u);
    EXPECT_EQ(dma.u64("queue_depth"), 7u);
    // Without a surface mode neither set of counters is merged, so the accepted count stays absent
    // instead of becoming 0.
    auto none = event_line(base + "}");
    merge_diagnostics(none, shm_presentation_counters, dmabuf_presentation_counters);
    EXPECT_FALSE(none.u64("accepted_frames"));
    EXPECT_NE(diagnostics_line(none).find("copy_mode=unknown fallback_reason=none"), std::string::npos);
    shm_presentation_counters.reset();
    dmabuf_presentation_counters.reset();
}

SurfaceChannelMessage dmabuf_surface(std::uint64_t generation, std::uint32_t buffer) {
    SurfaceDescriptor d;
    // An NV12 picture of 64 by 64: the first plane takes 64 × 64 = 4096 bytes, and the second has
    // 32 rows of 64 bytes, 2048 in all. Each plane has its own buffer object, so a registration
    // needs two descriptors.
    d.generation = generation, d.buffer_id = buffer, d.width = 64, d.height = 64, d.fourcc = kFourccNV12;
    d.handle_kind = SurfaceHandleKind::DmaBuf;
    d.producer_drm_node = "/dev/dri/renderD128";
    d.planes = {{64, 0}, {64, 4096}};
    d.dmabuf = DmabufLayout{{{4096, kNoModifier}, {2048, kNoModifier}},
                            {{kFourccR8, 64, 64, {{0, 64, 0}}}, {kFourccGR88, 32, 32, {{1, 64, 0}}}}};
    return SurfaceCreated{d};
}
std::vector<UniqueFd> null_fds(int n) {
    std::vector<UniqueFd> fds;
    // Real open descriptors that the registry can count, own and close, though they are not
    // dma-bufs. That is enough because the platform in these tests does not import them.
    for (int i = 0; i < n; ++i) fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fds;
}
// The arguments are generation, buffer and sequence, which together identify a lease. By default
// the frame has timestamp 0 and no fence.
SurfaceChannelMessage frame(std::uint64_t g, std::uint32_t b, std::uint64_t seq, double pts = 0, bool fence = false) {
    return FrameReady{{g, b, seq, pts, fence}};
}

TEST(DmabufRegistry, GenerationsLeasesAndReleases) {
    Player player;
    SurfaceRegistry registry;
    EXPECT_TRUE(registry.register_surface(dmabuf_surface(5, 3), null_fds(2)));
    EXPECT_EQ(registry.generation, 5u);
    // A generation older than the registry's is refused even though the descriptors are complete.
    EXPECT_EQ(registry.register_surface(dmabuf_surface(4, 3), null_fds(2)).error(), "stale DMA-BUF surface generation");
    // Registering the same buffer again replaces the entry, which is allowed here because no frame
    // of it is on lease. The count stays at one.
    EXPECT_TRUE(registry.register_surface(dmabuf_surface(5, 3), null_fds(2)));  // replaced
    EXPECT_EQ(registry.entries.size(), 1u);

    auto [tx, rx] = Channel<HelperControl>::make();
    // The last value limits an import to 200 milliseconds, so a missing reply cannot hold up the
    // test for long.
    const DmabufImport import{&player.handle, player.state.get(), std::chrono::milliseconds(200)};
    struct Case {
        SurfaceChannelMessage message;
        int fds;
        std::string error;  // empty: consumed
    };
    // Only the first and the last case are consumed. Negative zero passes because it does not
    // compare as less than zero, whereas -0.001 and NaN are refused. A frame that announces a
    // fence must bring exactly one descriptor.
    const std::vector<Case> cases = {
        {frame(5, 3, 1, -0.0), 0, ""},
        {frame(5, 3, 2, 0, true), 0, "frame-ready expected 1 fence descriptors, received 0"},
        {frame(5, 3, 3, -0.001), 0, "frame-ready timestamp must be finite and non-negative"},
        {frame(5, 3, 4, NAN), 0, "frame-ready timestamp must be finite and non-negative"},
        {frame(5, 9, 5), 0, "DMA-BUF frame references an unknown surface"},
        {frame(4, 3, 6), 0, "stale DMA-BUF frame generation"},
        {frame(5, 3, 7, 0, true), 1, ""},
    };
    for (const auto& c : cases) {
        const auto before = player.events().size();
        consume_dmabuf_frame(registry, c.message, null_fds(c.fds), import, tx);
        auto events = player.events();
        // Refusals are reported as events, so an error is read only if the event list grew during
        // the call. The payload is a JSON string and is parsed to remove its quotes.
        const std::string error = events.size() > before ? json::parse(events.back().second).get<std::string>() : "";
        EXPECT_EQ(error, c.error);
        // Handed back in every case.
        auto [status, control] = rx.try_recv();
        // Refused frames must be released too, since the producer would otherwise wait for the
        // buffer for good. Taking one message per case also keeps the queue matched to the cases.
        ASSERT_TRUE(control);
        EXPECT_TRUE(std::holds_alternative<ReleaseSurface>(*control));
    }
    // Only the two accepted cases are counted.
    EXPECT_EQ(registry.consumed_frames, 2u);
    // The lease of frame 1 ended when that frame was handed back, so a second release is refused.
    EXPECT_EQ(registry.release_lease({5, 3, 1}).error(), "DMA-BUF surface is not consumer-owned");

    // A failed import keeps the lease: the next frame of the buffer is refused until a clear.
    native_overlay_active = true;
    // From here the platform answers imports with an error. The overlay flag is raised only around
    // this one call, so that the frame is really sent to the platform.
    player.platform->fail_dmabuf = true;
    consume_dmabuf_frame(registry, frame(5, 3, 8), {}, import, tx);
    native_overlay_active = false;
    EXPECT_EQ(player.events().back().second, "\"GL import failed\"");
    // Must hold before the next checks, which depend on frame 8 still owning the buffer.
    ASSERT_TRUE(registry.entries.at(3).lease);
    // The lease belongs to sequence 8, so a release naming 99 must not free it.
    EXPECT_EQ(registry.release_lease({5, 3, 99}).error(), "DMA-BUF release sequence does not match the active lease");
    // Unlike the replacement at the start of the test, this one is refused, because the buffer of
    // the same generation is still on lease.
    EXPECT_EQ(registry.register_surface(dmabuf_surface(5, 3), null_fds(2)).error(),
              "cannot replace a consumer-owned DMA-BUF surface");
    EXPECT_TRUE(registry.register_surface(dmabuf_surface(6, 3), null_fds(2)));  // a newer generation clears it
    // The entry that replaced the old one starts without a lease, so the buffer can be used again.
    EXPECT_FALSE(registry.entries.at(3).lease);
}

}  // namespace
}  // namespace mirrowdale::native_video
