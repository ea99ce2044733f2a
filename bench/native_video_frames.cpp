// How long a frame stays with the program: frame_ready → frame_release latency for 1080p YU12 at
// 60 fps through the real runtime (helper thread, worker, surface channel) with the test helper as
// the helper and a GUI side that hands each frame back as soon as it has it, as the GL path does
// after its upload. Frames the helper could not send for want of a free buffer count as dropped,
// sends more than a frame interval behind schedule as late. Prints one table row per run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "native_video/protocol.hpp"
#include "native_video/runtime_worker.hpp"
#include "native_video/state.hpp"
#include "native_video/surface_platform.hpp"
#include "shell_logic/fake_handle.hpp"
#include "support/temp_dir.hpp"

namespace nv = mirrowdale::native_video;

namespace {

// Plays the GUI side without a window. Surface jobs go straight back to the helper, a dmabuf
// present is answered at once, and the other calls do nothing or return a default reply, so no
// drawing time enters the measured latency.
class ReleasingPlatform final : public nv::SurfacePlatform {
public:
    void run_gtk_surface_job(nv::GtkSurfaceJob job) override {
        // The release is optional: a job that carries none is simply dropped, and one that does is
        // answered over the job's own helper control channel, without waiting for any drawing.
        if (job.release) (void)nv::send_helper_command(job.helper_control, nv::ReleaseSurface{*job.release});
    }
    void present_dmabuf_frame(nv::DmabufPresentJob job) override { nv::send_reply(job.reply, {}); }
    void attach_viewport_for_first_frame(mirrowdale::shell_logic::AppHandle&, std::uint64_t) override {}
    void update_native_hud(mirrowdale::shell_logic::AppHandle&, const nv::NativeVideoEvent&) override {}
    void update_gpu_path_label(mirrowdale::shell_logic::AppHandle&, const nv::NativeVideoEvent&, std::optional<double>,
                               bool) override {}
    void update_interpolation_combo(std::vector<std::string>, std::optional<std::string>) override {}
    void update_track_choosers(mirrowdale::shell_logic::AppHandle&, std::uint64_t, std::vector<nv::TrackInfo>,
                               std::vector<nv::TrackInfo>) override {}
    void add_subtitle_track_choice(mirrowdale::shell_logic::AppHandle&, std::uint64_t, nv::TrackInfo) override {}
    void show_subtitle_lines(mirrowdale::shell_logic::AppHandle&, std::uint64_t, std::vector<std::string>) override {}
    void update_status_labels(std::string, bool) override {}
    nv::Reply build_overlay(mirrowdale::shell_logic::AppHandle&) override { return {}; }
    void hide_native_viewport() override {}
    nv::Reply update_native_viewport(int, int, int, int, bool) override { return {}; }
    void apply_display_mode(const std::string&) override {}
    nv::Reply release_viewport() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi, and the run then lasts only the fixed 1.5 s of
    // slack.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    // Declared outside the block below, so the folder and the report in it outlive the runtime and
    // can still be read after the shutdown.
    mirrowdale::testing::TempDir dir;
    const std::string report = (dir.path() / "report.json").string();
    ::setenv("MIRROWDALE_NATIVE_VIDEO_HELPER", MIRROWDALE_TEST_HELPER, 1);
    ::setenv("MIRROWDALE_TEST_HELPER_REPORT", report.c_str(), 1);
    ::setenv("MIRROWDALE_TEST_HELPER_WIDTH", "1920", 1);
    ::setenv("MIRROWDALE_TEST_HELPER_HEIGHT", "1080", 1);
    ::setenv("MIRROWDALE_TEST_HELPER_FPS", "60", 1);
    ::setenv("MIRROWDALE_TEST_HELPER_FRAMES", std::to_string(frames).c_str(), 1);
    {
        mirrowdale::shell_logic::testing::FakeHandle handle;
        nv::NativeVideoCapabilities caps;
        caps.native_renderer_available = true, caps.safe_mode = false;
        caps.desktop_player_mode = nv::DesktopPlayerMode::Native;
        auto state = std::make_shared<nv::NativeVideoState>(false, false, caps);
        handle.states().manage(state);
        // The cast hands manage a pointer to the interface type, not to ReleasingPlatform. Both
        // this and the state are registered before the runtime starts, since the start call is
        // given the handle that holds them.
        handle.states().manage(std::static_pointer_cast<nv::SurfacePlatform>(std::make_shared<ReleasingPlatform>()));
        auto started = nv::start_native_video_runtime(*state, handle);
        if (!started) {
            std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
            return 1;
        }
        {
            // The generation is set under its lock before the open command is sent, so anything
            // the helper reports for this media finds the state already at 1.
            std::lock_guard lock(state->state_lock);
            state->state.generation = 1;
        }
        (void)nv::send_helper_command(started->sender, nv::HelperCommand::open_media(1, 1, "/bench", 0, true));
        // Nothing signals the end of the stream, so the wait is worked out from the frame count:
        // 600 frames give 600 * 1000 / 60 = 10000 ms, plus 1500 ms for starting up and for the
        // last releases.
        std::this_thread::sleep_for(std::chrono::milliseconds(frames * 1000 / 60 + 1500));
        std::optional<nv::NativeVideoRuntime> r;
        {
            std::lock_guard lock(state->runtime_lock);
            r = std::move(state->runtime);
            // Moving out of an optional leaves it engaged with a moved-from value, so it is
            // emptied explicitly while the lock is still held.
            state->runtime.reset();
        }
        // Shutdown runs with runtime_lock already released, so a thread that needs that lock
        // meanwhile is not blocked by it. The loop after it waits for the worker count to reach
        // zero before the state and the handle go out of scope.
        if (r) nv::shutdown_native_video_runtime(std::move(*r));
        while (nv::live_runtime_workers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(report);
    // Exceptions are off, so a missing or cut-off report comes back as a discarded value and the
    // program exits with 1 without printing a table.
    auto r = nlohmann::json::parse(in, nullptr, false);
    if (r.is_discarded()) return 1;
    std::printf("| frames | sent | released | dropped | late | p50 ms | p99 ms |\n|---|---|---|---|---|---|---|\n");
    // The first column is the count asked for; the rest come from the report, where an absent key
    // prints as 0.
    std::printf("| %d | %d | %d | %d | %d | %.3f | %.3f |\n", frames, r.value("frames_sent", 0), r.value("releases", 0),
                r.value("dropped", 0), r.value("late", 0), r.value("latency_p50_ms", 0.0),
                r.value("latency_p99_ms", 0.0));
    return 0;
}
