#pragma once
// What the runtime and the native video commands ask of the GTK side of the player: jobs that
// run on the GUI thread (overlay, placement, HUD, frame presentation) and the process-wide values
// that side writes and the runtime worker reads without locks. The GTK implementation lives in
// platform/ and is managed by the shell; without one (no display, or a test) the runtime still
// hands every frame back to the helper.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_video/channels.hpp"
#include "native_video/events.hpp"
#include "native_video/surface_channel.hpp"

namespace mirrowdale::shell_logic {
class AppHandle;
}

namespace mirrowdale::native_video {

// Set by the GUI thread once the overlay is built, cleared when its window is gone.
extern std::atomic<bool> native_overlay_active;

struct ShmPresentationCounters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> draw_completed{0};
    std::atomic<std::uint64_t> queue_depth{0};
    std::atomic<std::uint64_t> queue_latency_us{0};
    void reset() { accepted = 0, dropped = 0, draw_completed = 0, queue_depth = 0, queue_latency_us = 0; }
};
struct DmabufPresentationCounters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> draw_completed{0};
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> generation{0};  // the descriptor generation the counts belong to
    void reset() { accepted = 0, dropped = 0, draw_completed = 0, submitted = 0; }
};
extern ShmPresentationCounters shm_presentation_counters;
extern DmabufPresentationCounters dmabuf_presentation_counters;

// A surface message the worker does not keep: a shared-memory surface, a frame of a buffer
// outside its registry, or a release. The job owns the message's descriptors.
struct GtkSurfaceJob {
    std::uint64_t generation = 0;
    std::optional<SurfaceFrameRelease> release;
    SurfacePacket packet;
    shell_logic::AppHandle* app = nullptr;
    HelperControlSender helper_control;
};

// One dma-buf frame to import and draw. The job owns duplicates of the surface's descriptors,
// so a job that runs after the worker stopped waiting (or after the registry dropped the surface)
// never touches a descriptor that was closed or reused meanwhile.
struct DmabufPresentJob {
    ReplySender reply;
    SurfaceDescriptor descriptor;
    std::vector<UniqueFd> fds;
    std::uint64_t generation = 0;
    shell_logic::AppHandle* app = nullptr;
};

// Every method runs on the GUI thread.
class SurfacePlatform {
public:
    virtual ~SurfacePlatform() = default;

    // Frame paths.
    virtual void run_gtk_surface_job(GtkSurfaceJob job) = 0;
    virtual void present_dmabuf_frame(DmabufPresentJob job) = 0;
    virtual void attach_viewport_for_first_frame(shell_logic::AppHandle& app, std::uint64_t generation) = 0;

    // HUD and labels.
    virtual void update_native_hud(shell_logic::AppHandle& app, const NativeVideoEvent& playback) = 0;
    virtual void update_gpu_path_label(shell_logic::AppHandle& app, const NativeVideoEvent& diagnostics,
                                       std::optional<double> first_frame_latency_ms, bool diagnostics_enabled) = 0;
    virtual void update_interpolation_combo(std::vector<std::string> engines,
                                            std::optional<std::string> svp_status) = 0;
    virtual void update_track_choosers(shell_logic::AppHandle& app, std::uint64_t generation,
                                       std::vector<TrackInfo> audio, std::vector<TrackInfo> subtitles) = 0;
    virtual void add_subtitle_track_choice(shell_logic::AppHandle& app, std::uint64_t generation, TrackInfo track) = 0;
    virtual void show_subtitle_lines(shell_logic::AppHandle& app, std::uint64_t generation,
                                     std::vector<std::string> lines) = 0;
    virtual void update_status_labels(std::string message, bool error_style) = 0;

    // The commands' jobs.
    virtual Reply build_overlay(shell_logic::AppHandle& app) = 0;
    virtual void hide_native_viewport() = 0;
    virtual Reply update_native_viewport(int x, int y, int width, int height, bool visible) = 0;
    virtual void apply_display_mode(const std::string& mode) = 0;
    virtual Reply release_viewport() = 0;
};

}  // namespace mirrowdale::native_video
