// The native player's window test: the calls the page makes to play a video natively, made
// through the real command table from a thread of their own as IPC calls arrive (each answer
// printed as one "[NativeSelfTest]" line), and what the overlay's HUD shows, logged each time it
// changes, so the test can press its generated-subtitles button as a person would.

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "native_video/state.hpp"
#include "native_video/surface_platform.hpp"
#include "shell_driver/driver.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell_driver {

namespace {

using native_video::platform::OverlayWidgets;

constexpr std::string_view kLogTarget = "mirrowdale_lib::native_video::platform::linux";

class HudReporter final : public native_video::platform::OverlayObserver {
public:
    void overlay_built(const OverlayWidgets& widgets) override {
        widgets_ = widgets;
        // Where the generated-subtitles button is drawn, relative to the video's corner, each
        // time that changes; what it and the subtitle chooser show.
        auto placed = +[](GtkWidget* w, cairo_t*, gpointer d) -> gboolean {
            auto* self = static_cast<HudReporter*>(d);
            if (!self->widgets_) return FALSE;
            int x = 0, y = 0;
            if (!gtk_widget_translate_coordinates(w, self->widgets_->viewport, 0, 0, &x, &y)) return FALSE;
            const std::array<int, 4> rect{x, y, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
            if (rect == self->whisper_rect_) return FALSE;
            self->whisper_rect_ = rect;
            util::log::info(kLogTarget, "[NativeVideo] test: whisper button at x={} y={} width={} height={}", x, y,
                            rect[2], rect[3]);
            return FALSE;
        };
        auto labelled = +[](GObject* b, GParamSpec*, gpointer) {
            util::log::info(kLogTarget, "[NativeVideo] test: whisper button shows {}",
                            gtk_button_get_label(GTK_BUTTON(b)));
        };
        auto chosen = +[](GtkComboBox* c, gpointer) {
            gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(c));
            util::log::info(kLogTarget, "[NativeVideo] test: subtitle chooser shows {}", text ? text : "");
            g_free(text);
        };
        g_signal_connect(widgets.whisper, "draw", G_CALLBACK(placed), this);
        g_signal_connect(widgets.whisper, "notify::label", G_CALLBACK(labelled), this);
        g_signal_connect(widgets.subtitle, "changed", G_CALLBACK(chosen), this);
    }

    // The HUD's widgets as one line, logged when it differs from the last.
    void controls_changed() override {
        if (!widgets_) return;
        const auto& w = *widgets_;
        auto text_of = [](GtkWidget* combo) {
            gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
            std::string out = t ? t : "";
            g_free(t);
            return out;
        };
        auto id_of = [](GtkWidget* combo) {
            const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
            return std::string(id ? id : "");
        };
        auto tooltip = [](GtkWidget* widget) {
            gchar* t = gtk_widget_get_tooltip_text(widget);
            std::string out = t ? t : "";
            g_free(t);
            return out;
        };
        nlohmann::json state = {
            {"speed_entry", gtk_combo_box_get_active(GTK_COMBO_BOX(w.speed))},
            {"speed_badge", gtk_widget_get_visible(w.speed_badge) ? gtk_label_get_text(GTK_LABEL(w.speed_badge)) : ""},
            {"muted", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.mute)) != 0},
            {"volume", gtk_range_get_value(GTK_RANGE(w.volume))},
            {"audio", id_of(w.audio)},
            {"subtitle", id_of(w.subtitle)},
            {"subtitle_sensitive", gtk_widget_get_sensitive(w.subtitle) != 0},
            {"subtitle_delay", gtk_spin_button_get_value(GTK_SPIN_BUTTON(w.subtitle_delay))},
            {"interpolation", id_of(w.interpolation)},
            {"interpolation_text", text_of(w.interpolation)},
            {"interpolation_tooltip", tooltip(w.interpolation)},
            {"interpolation_sensitive", gtk_widget_get_sensitive(w.interpolation) != 0},
            {"diagnostics", gtk_label_get_text(GTK_LABEL(w.diagnostics))},
            {"status_visible", gtk_widget_get_visible(w.status) != 0}};
        const std::string line = state.dump();
        if (line == hud_state_) return;
        hud_state_ = line;
        util::log::info(kLogTarget, "[NativeVideo] test: HUD state {}", line);
    }

    void overlay_gone() override { widgets_.reset(); }

    // Hides the main window (as the tray does) and shows it again, and logs whether the overlay
    // went and came back with it.
    void hide_and_show_main_window() {
        if (!widgets_ || widgets_->toplevel == nullptr || widgets_->window == nullptr) return;
        gtk_widget_hide(GTK_WIDGET(widgets_->toplevel));
        const bool gone = !gtk_widget_get_visible(widgets_->window);
        gtk_widget_show(GTK_WIDGET(widgets_->toplevel));
        const bool back = gtk_widget_get_visible(widgets_->window) != 0;
        util::log::info(kLogTarget,
                        "[NativeVideo] test: main window hidden, overlay hidden={}; shown, overlay shown={}", gone,
                        back);
    }

private:
    std::optional<OverlayWidgets> widgets_;
    std::array<int, 4> whisper_rect_{};
    std::string hud_state_;
};

void drive(shell_logic::AppHandle& app, std::string clip, std::weak_ptr<HudReporter> reporter) {
    auto call = [&app](const std::string& name, nlohmann::json args) {
        std::promise<shell_logic::Answer> promise;
        auto future = promise.get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
        shell_logic::Invocation inv(name, std::move(args), [&promise, once](shell_logic::Answer a) {
            if (!once->exchange(true)) promise.set_value(std::move(a));
        });
        if (!app.commands().dispatch(std::move(inv), &app)) return;
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
        auto answer = future.get();
        std::printf("[NativeSelfTest] %s\n",
                    nlohmann::json{{"command", name}, {"ok", answer.ok}, {"answer", nlohmann::json::parse(answer.json)}}
                        .dump()
                        .c_str());
        std::fflush(stdout);
    };
    call("native_video_set_desktop_player_mode", {{"mode", "native"}});
    call("native_video_open", {{"itemId", 1}, {"path", clip}, {"resumePosition", 0}});
    const nlohmann::json shown = {{"x", 80}, {"y", 60}, {"width", 960}, {"height", 540}, {"visible", true}};
    call("native_video_set_viewport", {{"request", shown}});
    // With a resume file named, the viewport is then hidden while the helper's frames wait, hidden
    // once more with the helper paused, and shown again once the file exists.
    const char* resume = std::getenv("MIRROWDALE_TEST_NATIVE_RESUME_FILE");
    if (resume == nullptr || *resume == 0) return;
    auto until = [](auto ready, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto state = app.states().get<native_video::NativeVideoState>();
    if (!state) return;
    until([] { return native_video::shm_presentation_counters.draw_completed.load() > 0; }, std::chrono::seconds(60));
    call("native_video_release_viewport", {{"generation", state->current_native_generation()}});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    call("native_video_set_paused", {{"paused", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    call("native_video_release_viewport", {{"generation", state->current_native_generation()}});
    until([&] { return ::access(resume, F_OK) == 0; }, std::chrono::seconds(90));
    call("native_video_set_paused", {{"paused", false}});
    call("native_video_set_viewport", {{"request", shown}});
    (void)app.post_to_gui([reporter] {
        if (auto r = reporter.lock()) r->hide_and_show_main_window();
    });
}

}  // namespace

std::shared_ptr<native_video::platform::OverlayObserver> start_native_drive(shell_logic::AppHandle& app,
                                                                            std::string clip) {
    auto reporter = std::make_shared<HudReporter>();
    struct Drive {
        shell_logic::AppHandle* app;
        std::string clip;
        std::weak_ptr<HudReporter> reporter;
    };
    // The page would make these calls once it has loaded; three seconds stand in for that.
    g_timeout_add_seconds(
        3,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Drive*>(data);
            std::thread([app = d->app, clip = d->clip, reporter = d->reporter] {
                drive(*app, clip, reporter);
            }).detach();
            delete d;
            return G_SOURCE_REMOVE;
        },
        new Drive{&app, std::move(clip), reporter});
    return reporter;
}

}  // namespace mirrowdale::shell_driver
