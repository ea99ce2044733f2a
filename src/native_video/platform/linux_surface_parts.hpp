#pragma once
// Inside the native player's GTK overlay (linux_surface*.cpp): the LinuxSurface class the
// factory in linux_surface.cpp makes, and what its parts share. Not for use outside them.

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_video/dmabuf_presenter.hpp"
#include "native_video/gpu_api.hpp"
#include "native_video/hud_controls.hpp"
#include "native_video/platform/linux_surface.hpp"
#include "native_video/shm_frames.hpp"
#include "native_video/state.hpp"
#include "native_video/unique_fd.hpp"
#include "native_video/whisper_job.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale::native_video::platform {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::native_video::platform::linux";
inline constexpr std::string_view kCommandsLogTarget = "mirrowdale_lib::native_video::commands";
inline constexpr std::size_t kShmQueueLimit = 3;

// A mapped shared-memory surface: exactly the bytes its planes cover, read-only.
struct ShmSurface {
    SurfaceDescriptor descriptor;
    UniqueFd fd;
    ShmMapping mapping;
};

// A drawn frame whose buffer goes back to the helper once the GPU has read it.
struct FencedFrame {
    GLsync sync = nullptr;
    SurfaceFrameRelease release;
    HelperControlSender control;
};

struct QueuedFrame {
    SurfaceFrameRelease release;
    std::shared_ptr<ShmSurface> surface;
    HelperControlSender control;
    std::chrono::steady_clock::time_point queued;
};

// The GL area's capability probe, logged each time the DMA-BUF area is realized (linux_surface_gl.cpp).
void realize_native_gl_area(GtkGLArea* area, gpointer);

class LinuxSurface final : public SurfacePlatform, public std::enable_shared_from_this<LinuxSurface> {
public:
    LinuxSurface(shell_logic::AppHandle& app, GtkWidget* webview, std::shared_ptr<OverlayObserver> observer)
        : app_(app), webview_(webview), observer_(std::move(observer)) {}

    // ---- frame paths ----
    void run_gtk_surface_job(GtkSurfaceJob job) override;
    void present_dmabuf_frame(DmabufPresentJob job) override;
    void attach_viewport_for_first_frame(shell_logic::AppHandle& app, std::uint64_t generation) override;

    // ---- HUD ----
    void update_native_hud(shell_logic::AppHandle& app, const NativeVideoEvent& e) override;
    void update_gpu_path_label(shell_logic::AppHandle& app, const NativeVideoEvent& e, std::optional<double> first,
                               bool enabled) override;
    void update_interpolation_combo(std::vector<std::string> engines, std::optional<std::string> svp_status) override;
    void update_track_choosers(shell_logic::AppHandle& app, std::uint64_t generation, std::vector<TrackInfo> audio,
                               std::vector<TrackInfo> subtitles) override;
    void add_subtitle_track_choice(shell_logic::AppHandle& app, std::uint64_t generation, TrackInfo track) override;
    void show_subtitle_lines(shell_logic::AppHandle& app, std::uint64_t generation,
                             std::vector<std::string> lines) override;
    void update_status_labels(std::string message, bool error_style) override;
    // Selects a menu entry by id; an unknown id leaves the selection as it was.
    static void select_id(GtkWidget* combo, const std::string& id);
    void set_hud_button_icon(GtkWidget* button, const std::string& svg_bytes);
    // One PNG of the overlay per process, for visual checks of the HUD, where the environment
    // names a file.
    void capture_hud_screenshot();

    // ---- the commands' jobs ----
    Reply build_overlay(shell_logic::AppHandle&) override;
    void hide_native_viewport() override;
    Reply update_native_viewport(int x, int y, int width, int height, bool visible) override;
    void apply_display_mode(const std::string& mode) override;
    Reply release_viewport() override;

private:
    GtkWidget* gl_area(GCallback render);
    GtkWidget* icon(const std::string& bytes);
    Reply build_hud();
    // Shows or hides the overlay at the requested rectangle over the toplevel. Hiding gives back
    // every frame the overlay holds and the keyboard to the webview.
    Reply attach(bool visible);
    void hide_overlay();
    // Puts the overlay's corner at the viewport's corner in the main window.
    void move();
    // Lifts the HUD and the subtitles above the desktop's panels when the viewport reaches below
    // the monitor's work area.
    void place();
    void render_shm(GtkGLArea* area);
    // The GPU has drawn the frame: its buffer goes back and the first one of a generation is shown.
    void frame_done(const SurfaceFrameRelease& release, const HelperControlSender& control);
    static gboolean on_shm_fence_poll(gpointer data);
    void first_frame(std::uint64_t generation);
    // The program of one frame kind, built once in the shared-memory area's context.
    struct ShmProgram {
        GLuint program = 0;
        GLuint buffer = 0;
        GLint position = -1;
    };
    std::expected<ShmProgram, std::string> build_program(const char* fragment, const char* kind);
    std::expected<void, std::string> ensure_programs();
    // Uploads one plane; rows are repacked when the stride is wider than the row.
    void upload(GLuint texture, GLenum format, int bytes_per_pixel, const ShmSurface& s, const SurfacePlane& plane,
                int w, int h);
    // Draws one frame; false when nothing was drawn (the frame then goes back at once).
    bool draw(GtkGLArea* area, const ShmSurface& s);
    std::expected<void, std::string> register_shm_surface(const SurfaceDescriptor& d, std::vector<UniqueFd> fds);
    std::expected<void, std::string> accept_shm_frame(const SurfaceFrameReady& f, std::vector<UniqueFd> fds,
                                                      const HelperControlSender& control);
    // A surface message that cannot be shown: the buffer goes back, the generation falls back to
    // the web player and the page hears why.
    void fail_surface_job(NativeVideoState& state, const GtkSurfaceJob& job, const std::string& why);
    static gboolean on_shm_render(GtkGLArea* area, GdkGLContext*, gpointer self);
    static gboolean on_dmabuf_render(GtkGLArea* area, GdkGLContext*, gpointer data);
    static gboolean on_fence_poll(gpointer data);
    void make_dmabuf_presenter();
    static gboolean on_toplevel_configure(GtkWidget*, GdkEvent*, gpointer self);
    static void on_toplevel_destroy(GtkWidget*, gpointer self);
    static std::optional<std::string> active_id(GtkComboBox* c);
    // The one way a HUD control reaches the helper; it never waits for an answer.
    void dispatch_hud_control(HelperCommand command);
    void emit_hud_event(EventKind kind);
    void set_speed_badge(const std::optional<std::string>& text);
    void show_seek_indicator(const std::string& text);
    void apply(const HudEffect& e);
    void set_whisper_button(const WhisperButton& b);
    void trigger_native_whisper();
    void toggle_fullscreen();
    void cycle_display_mode();
    void activity();
    void connect_video_area(GtkWidget* area);
    gboolean overlay_key(GtkWidget*, GdkEventKey* k);
    void connect_viewport_input();
    static gboolean on_autohide_tick(gpointer d);
    // Guarded: writes of the helper's own state into the widgets send nothing back.
    void playback(HelperCommand command);
    static void on_play_pause(GtkButton*, gpointer self);
    static void on_mute(GtkToggleButton* b, gpointer data);
    static void on_volume(GtkRange* r, gpointer self);
    static void on_close(GtkButton*, gpointer self);

    shell_logic::AppHandle& app_;
    GtkWidget* webview_;
    std::shared_ptr<OverlayObserver> observer_;
    GtkWindow* toplevel_ = nullptr;
    bool built_ = false, visible_ = false, hud_updating_ = false, paused_ = false;
    int rect_[4] = {0, 0, 1, 1};
    std::string display_mode_ = "fit";
    GtkWidget *window_ = nullptr, *viewport_ = nullptr, *shm_area_ = nullptr, *dmabuf_area_ = nullptr,
              *stack_ = nullptr;
    GtkWidget *hud_ = nullptr, *play_pause_ = nullptr, *seek_scale_ = nullptr, *time_label_ = nullptr;
    GtkWidget *status_label_ = nullptr, *diagnostics_ = nullptr, *volume_scale_ = nullptr, *interpolation_ = nullptr;
    GtkWidget *audio_ = nullptr, *subtitle_ = nullptr, *subtitle_label_ = nullptr, *seek_indicator_ = nullptr;
    std::map<std::uint32_t, std::shared_ptr<ShmSurface>> surfaces_;
    std::optional<std::uint64_t> shm_generation_;
    std::atomic<std::uint64_t> last_surface_generation_{0};
    std::deque<QueuedFrame> queue_;
    ShmProgram rgba_program_, yuv_program_;
    std::deque<FencedFrame> fenced_;
    bool fence_poll_running_ = false;
    GLuint textures_[3] = {0, 0, 0};
    Completion completion_ = Completion::Finish;
    bool gl_error_logged_ = false;
    HudCells cells_;
    bool fullscreen_ = false;
    double seek_drag_start_ = 0;
    std::chrono::steady_clock::time_point last_activity_;
    GtkWidget *mute_ = nullptr, *speed_combo_ = nullptr, *delay_ = nullptr, *display_button_ = nullptr,
              *speed_badge_ = nullptr, *whisper_ = nullptr;
    std::vector<std::uint8_t> repack_;
    std::unique_ptr<GpuApi> gpu_;
    std::unique_ptr<DmabufPresenter> dmabuf_;
    bool dmabuf_completion_known_ = false;
};

}  // namespace mirrowdale::native_video::platform
