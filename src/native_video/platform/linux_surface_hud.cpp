// The native overlay's HUD: its widgets, their updates from the helper's events and what its
// controls send back (see the map in linux_surface.cpp).

#include "native_video/platform/linux_surface_parts.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "native_video/hud_controls.hpp"
#include "native_video/state.hpp"
#include "native_video/webview_events.hpp"
#include "native_video/whisper_job.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video::platform {

namespace {

// Wraps path data in a 24 by 24 icon; extra is put inside the path tag and so must begin with a
// space, as the fill rule of the display mode icon does.
std::string svg(std::string_view path, std::string_view extra = "") {
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"white\" d=\"{}\"{}/></svg>\n",
        path, extra);
}
const std::string kIconPrevious = svg("M6 5h2v14H6V5zm3 7 9-7v14l-9-7z");
const std::string kIconPause = svg("M8 5h3v14H8V5zm5 0h3v14h-3V5z");
const std::string kIconPlay = svg("m8 5 11 7-11 7V5z");
const std::string kIconNext = svg("M16 5h2v14h-2V5zM6 5l9 7-9 7V5z");
const std::string kIconVolume =
    svg("M4 9h4l5-4v14l-5-4H4V9zm11.5.1a4 4 0 0 1 0 5.8l-1.4-1.4a2 2 0 0 0 0-3l1.4-1.4zm2.8-2.8a8 8 0 0 1 0 "
        "11.4l-1.4-1.4a6 "
        "6 0 0 0 0-8.6l1.4-1.4z");
// The even-odd rule makes the nested rectangles alternate between filled and empty; with the
// default rule the inner ones could fill in and the frame would be lost.
const std::string kIconDisplayMode = svg("M4 5h16v14H4V5zm2 2v10h12V7H6zm1 1h10v8H7V8z", " fill-rule=\"evenodd\"");
const std::string kIconFullscreen =
    svg("M4 4h6v2H6v4H4V4zm10 0h6v6h-2V6h-4V4zM4 14h2v4h4v2H4v-6zm14 0h2v6h-6v-2h4v-4z");
const std::string kIconClose =
    svg("m6.7 5.3 5.3 5.3 5.3-5.3 1.4 1.4-5.3 5.3 5.3 5.3-1.4 1.4-5.3-5.3-5.3 5.3-1.4-1.4 5.3-5.3-5.3-5.3 1.4-1.4z");

// Decodes an icon into a new image widget of 18 by 18 pixels, or returns the reason. The format is
// named to the loader instead of being detected, so a system without an SVG loader for GdkPixbuf
// fails at the first step with a clear message.
std::expected<GtkWidget*, std::string> load_hud_svg_icon(const std::string& bytes) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
    if (loader == nullptr) {
        std::string m = fmt::format("failed to create SVG loader: {}", error ? error->message : "");
        g_clear_error(&error);
        return std::unexpected(m);
    }
    std::string failure;
    // Closing the loader is what ends the decoding, so both calls must succeed before the pixbuf
    // is fetched.
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error))
        failure = fmt::format("failed to decode native HUD icon: {}", error->message);
    else if (!gdk_pixbuf_loader_close(loader, &error))
        failure = fmt::format("failed to finish native HUD icon: {}", error->message);
    g_clear_error(&error);
    // This pixbuf belongs to the loader and is not released here; the scaled copy is our own and
    // is.
    GdkPixbuf* pixbuf = failure.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (failure.empty() && pixbuf == nullptr) failure = "native HUD SVG produced no pixels";
    GdkPixbuf* scaled = pixbuf ? gdk_pixbuf_scale_simple(pixbuf, 18, 18, GDK_INTERP_BILINEAR) : nullptr;
    if (failure.empty() && scaled == nullptr) failure = "failed to scale native HUD icon";
    if (!failure.empty()) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(failure);
    }
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
    // The image widget holds its own reference to the pixels, so ours can be dropped at once.
    g_object_unref(scaled);
    g_object_unref(loader);
    return image;
}

}  // namespace

// ---- HUD ----
void LinuxSurface::update_native_hud(shell_logic::AppHandle& app, const NativeVideoEvent& e) {
    // An event may arrive after the player has moved on or before the widgets exist; either way it
    // is ignored, so old state cannot overwrite the new generation's controls.
    auto state = app.states().get<NativeVideoState>();
    if (!built_ || !state || e.generation() != state->current_native_generation()) return;
    // Setting a GTK control emits the same signals as a user's click. While this flag is set the
    // handlers return without sending, or each state report from the helper would be echoed back
    // to it as a command.
    hud_updating_ = true;
    const double raw_position = e.f64("position").value_or(0);
    // Missing fields fall back to neutral values: position and duration 0, not paused, not muted,
    // speed and volume 1. Negative times are raised to 0, and the volume is clamped to the
    // slider's range.
    const double position = std::max(raw_position, 0.0), duration = std::max(e.f64("duration").value_or(0), 0.0);
    paused_ = e.boolean("paused").value_or(false);
    cells_.position = position, cells_.paused = paused_;
    cells_.muted = e.boolean("muted").value_or(false);
    cells_.speed = e.f64("speed").value_or(1.0);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mute_), cells_.muted);
    gtk_range_set_value(GTK_RANGE(volume_scale_), std::clamp(e.f64("volume").value_or(1.0), 0.0, 1.0));
    gtk_combo_box_set_active(GTK_COMBO_BOX(speed_combo_), speed_entry_for(cells_.speed));
    set_speed_badge(playback_speed_badge(cells_.speed));
    // The two track fields treat a missing value differently: without an audio track the menu
    // stays as it is, without a subtitle track it goes to the off entry.
    if (auto audio = e.string("selected_audio_track")) select_id(audio_, *audio);
    select_id(subtitle_, e.string("selected_subtitle_track").value_or("__off__"));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay_), e.f64("subtitle_delay").value_or(0));
    if (auto engine = e.string("interpolation_engine")) select_id(interpolation_, *engine);
    // An unknown duration of 0 still gives the slider a range of 0 to 1 rather than an empty one.
    // The position is capped at the upper end, so 61 seconds in a film of 60 sets the slider to
    // 60.
    const double upper = std::max(duration, 1.0);
    gtk_range_set_range(GTK_RANGE(seek_scale_), 0, upper);
    // While the user holds the slider, reports from the helper must not pull it away from under
    // the pointer.
    if (!cells_.seek_dragging) gtk_range_set_value(GTK_RANGE(seek_scale_), std::min(position, upper));
    gtk_label_set_text(GTK_LABEL(time_label_),
                       fmt::format("{} / {}", hud_clock_text(position), hud_clock_text(duration)).c_str());
    set_hud_button_icon(play_pause_, paused_ ? kIconPlay : kIconPause);
    // Waits until half a second has been played, so the picture is not taken before playback has
    // started. It is called on each later event too; the function itself limits the captures.
    if (raw_position >= 0.5) capture_hud_screenshot();
    hud_updating_ = false;
    // Told last, when the widgets agree with the event and the guard is off again.
    if (observer_) observer_->controls_changed();
}

void LinuxSurface::update_gpu_path_label(shell_logic::AppHandle& app, const NativeVideoEvent& e,
                                         std::optional<double> first, bool enabled) {
    // Writes a label only, so nothing can be echoed to the helper and hud_updating_ is not needed.
    // A missing first value counts as 0.
    auto state = app.states().get<NativeVideoState>();
    if (!built_ || !enabled || !state || e.generation() != state->current_native_generation()) return;
    gtk_label_set_text(GTK_LABEL(diagnostics_), diagnostics_badge_text(e, first.value_or(0)).c_str());
}

// Rebuilds the menu from the engines on offer. The off entry is always there, while "svp" is added
// only if it is in the list, and without it the menu is greyed out because there would be nothing
// to choose. Emptying and refilling emits "changed", hence the guard. This update carries no
// generation and is applied whenever the overlay is built.
void LinuxSurface::update_interpolation_combo(std::vector<std::string> engines, std::optional<std::string> svp_status) {
    if (!built_) return;
    hud_updating_ = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(interpolation_));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "off", "Interpolation off");
    const bool svp = std::find(engines.begin(), engines.end(), "svp") != engines.end();
    if (svp) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "svp", "SVP 60 fps");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(interpolation_), interpolation_selects_svp(svp_status) ? "svp" : "off");
    gtk_widget_set_sensitive(interpolation_, svp);
    gtk_widget_set_tooltip_text(interpolation_, interpolation_tooltip(svp_status).c_str());
    hud_updating_ = false;
    if (observer_) observer_->controls_changed();
}

// Replaces both track menus for a new set of tracks. Everything runs under the guard, so neither
// the default choices nor the delay going back to 0 are sent to the helper as if the user had made
// them.
void LinuxSurface::update_track_choosers(shell_logic::AppHandle& app, std::uint64_t generation,
                                         std::vector<TrackInfo> audio, std::vector<TrackInfo> subtitles) {
    auto state = app.states().get<NativeVideoState>();
    if (!built_ || !state || generation != state->current_native_generation()) return;
    hud_updating_ = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(audio_));
    for (const auto& t : audio) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(audio_), t.id.c_str(), t.label.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(audio_), default_audio_entry(audio));
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(subtitle_));
    // The off entry always comes first, so the tracks start at index 1. The keyboard toggle in
    // apply counts on that when it switches subtitles on.
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), "__off__", "Subtitles off");
    for (const auto& t : subtitles)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), t.id.c_str(), t.label.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), default_subtitle_entry(subtitles));
    // Without subtitle tracks neither the menu nor the delay has anything to act on, so both are
    // greyed out.
    gtk_widget_set_sensitive(subtitle_, !subtitles.empty());
    gtk_widget_set_sensitive(delay_, !subtitles.empty());
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay_), 0);
    // Brings the button back from a running or failed state left by an earlier job.
    set_whisper_button({"CC+", true});
    hud_updating_ = false;
    if (observer_) observer_->controls_changed();
}

// Adds one track to the existing menu and selects it without rebuilding, so the other entries
// stay. The menu and the delay may still be greyed out if the media came without subtitles, so
// both are enabled. The selection is made under the guard and sends no command.
void LinuxSurface::add_subtitle_track_choice(shell_logic::AppHandle& app, std::uint64_t generation, TrackInfo track) {
    auto state = app.states().get<NativeVideoState>();
    if (!built_ || !state || generation != state->current_native_generation()) return;
    hud_updating_ = true;
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), track.id.c_str(), track.label.c_str());
    gtk_widget_set_sensitive(subtitle_, true);
    gtk_widget_set_sensitive(delay_, true);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(subtitle_), track.id.c_str());
    hud_updating_ = false;
}

void LinuxSurface::show_subtitle_lines(shell_logic::AppHandle& app, std::uint64_t generation,
                                       std::vector<std::string> lines) {
    auto state = app.states().get<NativeVideoState>();
    if (!built_ || !state || generation != state->current_native_generation()) return;
    std::string text;
    // A newline goes before each line except the first, so "a" and "b" become two rows without an
    // empty one at the end. An empty list gives empty text, and the label is hidden so its
    // background does not remain on screen.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    gtk_label_set_text(GTK_LABEL(subtitle_label_), text.c_str());
    gtk_widget_set_visible(subtitle_label_, !lines.empty());
}

// An empty message hides the label and leaves the HUD alone. Any other message also shows the HUD,
// because the label sits inside it and would be invisible if the HUD were hidden.
void LinuxSurface::update_status_labels(std::string message, bool error_style) {
    if (!built_) return;
    if (message.empty()) {
        gtk_widget_hide(status_label_);
        return;
    }
    // The overlay's styling can tell the two cases apart by widget name, so switching the name is
    // what changes the look.
    gtk_widget_set_name(status_label_, error_style ? "native-video-error" : "native-video-status");
    gtk_label_set_text(GTK_LABEL(status_label_), message.c_str());
    gtk_widget_show(status_label_);
    gtk_widget_show(hud_);
}

// Selects a menu entry by id; an unknown id leaves the selection as it was.
void LinuxSurface::select_id(GtkWidget* combo, const std::string& id) {
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    const int column = gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* entry = nullptr;
        // gtk_tree_model_get hands out a copy of the string, so it is freed on each round, match
        // or not. The comparison is made before that.
        gtk_tree_model_get(model, &it, column, &entry, -1);
        const bool match = entry != nullptr && id == entry;
        g_free(entry);
        if (match) {
            gtk_combo_box_set_active_iter(GTK_COMBO_BOX(combo), &it);
            return;
        }
    }
}

// If the icon cannot be loaded the button keeps the one it has. Otherwise the button takes over
// the new image and lets go of the old one.
void LinuxSurface::set_hud_button_icon(GtkWidget* button, const std::string& svg_bytes) {
    auto image = load_hud_svg_icon(svg_bytes);
    if (!image) {
        util::log::warn(kLogTarget, "[NativeVideo] Failed to update HUD icon: {}", image.error());
        return;
    }
    gtk_button_set_image(GTK_BUTTON(button), *image);
}

// One PNG of the overlay per process, for visual checks of the HUD, where the environment
// names a file.
void LinuxSurface::capture_hud_screenshot() {
    static std::atomic<bool> captured{false};
    const char* path = std::getenv("MIRROWDALE_NATIVE_HUD_SCREENSHOT");
    // The path is tested first, so without the variable the flag is never set. The exchange claims
    // the one capture; the failure branches below give it back so that a later event can try
    // again.
    if (path == nullptr || captured.exchange(true)) return;
    // A window that is not realized has no GdkWindow and so no pixels to read.
    GdkWindow* own = gtk_widget_get_window(window_);
    GdkPixbuf* shot = own ? gdk_pixbuf_get_from_window(own, 0, 0, gtk_widget_get_allocated_width(window_),
                                                       gtk_widget_get_allocated_height(window_))
                          : nullptr;
    if (shot == nullptr) {
        captured = false;
        return;
    }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(shot, path, "png", &error, nullptr)) {
        util::log::warn(kLogTarget, "[NativeVideo] Failed to capture native HUD screenshot: {}",
                        error ? error->message : "");
        g_clear_error(&error);
        captured = false;
    }
    g_object_unref(shot);
}

// Falls back to an empty image, so a bad icon costs a button its picture but does not stop the HUD
// from being built.
GtkWidget* LinuxSurface::icon(const std::string& bytes) {
    auto image = load_hud_svg_icon(bytes);
    return image ? *image : gtk_image_new();
}

// Creates the HUD's widgets, arranges them and then connects their signals. Attaching the HUD, the
// subtitle label and the seek indicator to the window is left to the caller; the last two are not
// children of hud_ and so can be shown while it is hidden.
Reply LinuxSurface::build_hud() {
    // The icons are tried before any widget is made, so a failure returns its reason with no
    // half-built HUD left behind.
    for (const auto* bytes :
         {&kIconPrevious, &kIconPause, &kIconNext, &kIconVolume, &kIconDisplayMode, &kIconFullscreen, &kIconClose})
        if (auto probe = load_hud_svg_icon(*bytes); !probe)
            return std::unexpected(probe.error());
        else
            gtk_widget_destroy(*probe);
    hud_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_name(hud_, "native-video-hud");
    // Filling the width and sitting at the lower edge leaves the rest of the video uncovered.
    gtk_widget_set_halign(hud_, GTK_ALIGN_FILL), gtk_widget_set_valign(hud_, GTK_ALIGN_END);
    gtk_widget_set_margin_start(hud_, 22), gtk_widget_set_margin_end(hud_, 22), gtk_widget_set_margin_bottom(hud_, 12);
    subtitle_label_ = gtk_label_new("");
    gtk_widget_set_name(subtitle_label_, "native-video-subtitle");
    gtk_widget_set_halign(subtitle_label_, GTK_ALIGN_CENTER), gtk_widget_set_valign(subtitle_label_, GTK_ALIGN_END);
    // The larger margin lifts the subtitles above the lower edge, where the HUD sits.
    gtk_widget_set_margin_bottom(subtitle_label_, 92);
    gtk_label_set_line_wrap(GTK_LABEL(subtitle_label_), TRUE);
    gtk_label_set_justify(GTK_LABEL(subtitle_label_), GTK_JUSTIFY_CENTER);
    seek_indicator_ = gtk_label_new("");
    gtk_widget_set_name(seek_indicator_, "native-video-seek-indicator");
    gtk_widget_set_halign(seek_indicator_, GTK_ALIGN_CENTER), gtk_widget_set_valign(seek_indicator_, GTK_ALIGN_CENTER);

    auto button = [&](const std::string& svg_bytes, const char* tip) {
        GtkWidget* b = gtk_button_new();
        gtk_button_set_image(GTK_BUTTON(b), icon(svg_bytes));
        gtk_widget_set_tooltip_text(b, tip);
        return b;
    };
    GtkWidget* previous = button(kIconPrevious, "Previous");
    play_pause_ = button(kIconPause, "Pause / Play (Space)");
    GtkWidget* next = button(kIconNext, "Next");
    // The range of 0 to 1 is only a start value; update_native_hud sets the real one from the
    // duration.
    seek_scale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.1);
    gtk_scale_set_draw_value(GTK_SCALE(seek_scale_), FALSE);
    gtk_widget_set_size_request(seek_scale_, 240, -1);
    time_label_ = gtk_label_new("0:00 / 0:00");
    status_label_ = gtk_label_new("");
    gtk_widget_set_name(status_label_, "native-video-status");
    // The mute button is a toggle because it also displays a state, the one the helper last
    // reported.
    GtkWidget* mute = mute_ = gtk_toggle_button_new();
    gtk_button_set_image(GTK_BUTTON(mute), icon(kIconVolume));
    gtk_button_set_always_show_image(GTK_BUTTON(mute), TRUE);
    gtk_widget_set_tooltip_text(mute, "Mute / Unmute (M)");
    volume_scale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.05);
    gtk_range_set_value(GTK_RANGE(volume_scale_), 1.0);
    gtk_widget_set_size_request(volume_scale_, 110, -1);
    GtkWidget* speed = speed_combo_ = gtk_combo_box_text_new();
    // The position in this list is the value the "changed" handler passes to speed_for_entry, and
    // update_native_hud selects by the index from speed_entry_for. Entries added or moved here
    // must be matched in both. Entry 1 is the normal speed and the start value.
    for (const char* s : {"0.5×", "1×", "1.5×", "2×"}) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(speed), s);
    gtk_combo_box_set_active(GTK_COMBO_BOX(speed), 1);
    interpolation_ = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "off", "Interpolation off");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(interpolation_), "off");
    gtk_widget_set_sensitive(interpolation_, FALSE);
    audio_ = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(audio_), "default", "Audio");
    gtk_combo_box_set_active(GTK_COMBO_BOX(audio_), 0);
    gtk_widget_set_sensitive(audio_, FALSE);
    gtk_widget_set_tooltip_text(audio_, "Native audio track switching is not available yet");
    subtitle_ = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), "__off__", "Subtitles off");
    gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), 0);
    gtk_widget_set_sensitive(subtitle_, FALSE);
    gtk_widget_set_tooltip_text(subtitle_, "Subtitle track");
    // The delay runs from 10 seconds early to 10 seconds late in steps of a quarter second.
    GtkWidget* delay = delay_ = gtk_spin_button_new_with_range(-10, 10, 0.25);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay), 0);
    gtk_widget_set_sensitive(delay, FALSE);
    gtk_widget_set_tooltip_text(delay, "Subtitle delay in seconds");
    GtkWidget* whisper = whisper_ = gtk_button_new_with_label("CC+");
    gtk_widget_set_tooltip_text(whisper, "Generate durable Whisper subtitles");
    GtkWidget* display = display_button_ = button(kIconDisplayMode, "Display mode: Fit");
    GtkWidget* fullscreen = button(kIconFullscreen, "Fullscreen (F)");
    GtkWidget* close = button(kIconClose, "Close (Esc)");
    diagnostics_ = gtk_label_new("GPU -- fps");
    gtk_widget_set_name(diagnostics_, "native-video-diagnostics");
    GtkWidget* speed_badge = speed_badge_ = gtk_label_new("");
    gtk_widget_set_name(speed_badge, "native-video-speed-badge");
    GtkWidget* quality = gtk_label_new("Original");
    gtk_widget_set_name(quality, "native-video-quality-badge");

    // The seek slider is the only widget in this row that expands, so it takes the width the
    // labels leave.
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(top), seek_scale_, TRUE, TRUE, 0);
    for (GtkWidget* w : {time_label_, status_label_, diagnostics_})
        gtk_box_pack_start(GTK_BOX(top), w, FALSE, FALSE, 0);
    // The bottom row of transport controls in one line would be about 1,230 pixels wide with
    // the overlay's stylesheet, so a viewport of 960 would clip its right end (Whisper,
    // quality, display mode, fullscreen, close) out of reach: the track choices get a row of
    // their own below it.
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    for (GtkWidget* w : {previous, play_pause_, next, mute}) gtk_box_pack_start(GTK_BOX(bottom), w, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bottom), volume_scale_, TRUE, TRUE, 0);
    for (GtkWidget* w : {quality, speed_badge, display, fullscreen, close})
        gtk_box_pack_start(GTK_BOX(bottom), w, FALSE, FALSE, 0);
    GtkWidget* choices = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    for (GtkWidget* w : {speed, interpolation_, audio_, subtitle_, delay, whisper})
        gtk_box_pack_start(GTK_BOX(choices), w, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hud_), top, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hud_), bottom, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hud_), choices, FALSE, FALSE, 0);

    // The signals are connected only now, after the start values are set; connected earlier,
    // setting the speed entry or the volume would already have sent commands to the helper. Each
    // handler gets this object as its user data.
    auto on = [this](GtkWidget* w, const char* signal, GCallback cb) { g_signal_connect(w, signal, cb, this); };
    on(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
           static_cast<LinuxSurface*>(d)->emit_hud_event(EventKind::NavigatePrevious);
       }));
    on(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
           static_cast<LinuxSurface*>(d)->emit_hud_event(EventKind::NavigateNext);
       }));
    on(play_pause_, "clicked", G_CALLBACK(on_play_pause));
    on(mute, "toggled", G_CALLBACK(on_mute));
    on(volume_scale_, "value-changed", G_CALLBACK(on_volume));
    on(close, "clicked", G_CALLBACK(on_close));
    // Only marks the start of a mouse drag. From here until the release, position reports leave
    // the slider alone and "change-value" sends nothing. FALSE lets GTK go on and move the slider
    // itself.
    on(seek_scale_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
           static_cast<LinuxSurface*>(d)->cells_.seek_dragging = true;
           return FALSE;
       }));
    // One seek is sent for the whole drag, with the value where the slider was let go, instead of
    // one for each movement.
    on(seek_scale_, "button-release-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
           auto* self = static_cast<LinuxSurface*>(d);
           self->cells_.seek_dragging = false;
           self->dispatch_hud_control(HelperCommand::seek(gtk_range_get_value(GTK_RANGE(w))));
           return FALSE;
       }));
    // Covers moves without a held button, such as arrow keys or the scroll wheel, which are sent
    // at once. GTK emits this signal for user input and not for gtk_range_set_value, so position
    // updates do not end up here. FALSE lets the slider take the value.
    on(seek_scale_, "change-value", G_CALLBACK(+[](GtkRange*, GtkScrollType, gdouble value, gpointer d) -> gboolean {
           auto* self = static_cast<LinuxSurface*>(d);
           if (!self->hud_updating_ && !self->cells_.seek_dragging)
               self->dispatch_hud_control(HelperCommand::seek(value));
           return FALSE;
       }));
    gtk_widget_set_has_tooltip(seek_scale_, TRUE);
    // Shows the time under the pointer rather than the current position. On a slider 240 pixels
    // wide with an upper end of 120 seconds, x = 60 gives 60 / 240 * 120 = 30 seconds. The result
    // is clamped to the range and the width counts as at least 1, so no division by zero occurs. A
    // tooltip asked for by keyboard has no pointer and uses the slider's value.
    on(seek_scale_, "query-tooltip",
       G_CALLBACK(+[](GtkWidget* w, gint x, gint, gboolean keyboard, GtkTooltip* tip, gpointer) -> gboolean {
           GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(w));
           double value = gtk_range_get_value(GTK_RANGE(w));
           if (!keyboard)
               value = std::clamp(
                   x / std::max(1.0, double(gtk_widget_get_allocated_width(w))) * gtk_adjustment_get_upper(adj),
                   gtk_adjustment_get_lower(adj), gtk_adjustment_get_upper(adj));
           gtk_tooltip_set_text(tip, hud_clock_text(value).c_str());
           return TRUE;
       }));
    // Touch gets a gesture of its own, limited to touch input so that mouse drags are left to the
    // button handlers above. GTK 3 does not give the widget ownership of a gesture, so it is
    // stored on the slider and released along with it.
    GtkGesture* seek_drag = gtk_gesture_drag_new(seek_scale_);
    gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(seek_drag), TRUE);
    g_object_set_data_full(G_OBJECT(seek_scale_), "native-seek-drag", seek_drag, g_object_unref);
    // The value at the start is kept because GTK reports a drag's distance from its beginning, not
    // from the previous update.
    g_signal_connect(seek_drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag*, gdouble, gdouble, gpointer d) {
                         auto* self = static_cast<LinuxSurface*>(d);
                         self->seek_drag_start_ = gtk_range_get_value(GTK_RANGE(self->seek_scale_));
                         self->cells_.seek_dragging = true;
                     }),
                     this);
    g_signal_connect(seek_drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag*, gdouble dx, gdouble, gpointer d) {
                         auto* self = static_cast<LinuxSurface*>(d);
                         GtkRange* r = GTK_RANGE(self->seek_scale_);
                         // Each update is computed from the start value, so rounding does not add
                         // up over a long drag. Setting the value this way emits no
                         // "change-value", and the seek is sent only at the end of the gesture.
                         gtk_range_set_value(r, seek_drag_value(dx, gtk_widget_get_allocated_width(self->seek_scale_),
                                                                gtk_adjustment_get_upper(gtk_range_get_adjustment(r)),
                                                                self->seek_drag_start_));
                     }),
                     this);
    g_signal_connect(
        seek_drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, gdouble, gdouble, gpointer d) {
            auto* self = static_cast<LinuxSurface*>(d);
            self->cells_.seek_dragging = false;
            self->dispatch_hud_control(HelperCommand::seek(gtk_range_get_value(GTK_RANGE(self->seek_scale_))));
        }),
        this);
    // The badge and the stored speed change at once, without waiting for the helper; its next
    // state report then writes its own value over both.
    on(speed, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
           auto* self = static_cast<LinuxSurface*>(d);
           if (self->hud_updating_) return;
           const double v = speed_for_entry(gtk_combo_box_get_active(c));
           self->cells_.speed = v;
           self->set_speed_badge(speed_badge_text(v));
           self->dispatch_hud_control(HelperCommand::set_speed(v));
       }));
    // Only a choice that interpolation_choice turns into a command is sent; no active entry or an
    // id without a command does nothing.
    on(interpolation_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
           auto* self = static_cast<LinuxSurface*>(d);
           if (self->hud_updating_) return;
           if (auto command = interpolation_choice(active_id(c))) self->dispatch_hud_control(std::move(*command));
       }));
    on(audio_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
           auto* self = static_cast<LinuxSurface*>(d);
           if (self->hud_updating_) return;
           if (auto id = active_id(c)) self->dispatch_hud_control(HelperCommand::select_audio_track(*id));
       }));
    // Here each change by the user gives a command, including the off entry and a menu without an
    // active entry.
    on(subtitle_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
           auto* self = static_cast<LinuxSurface*>(d);
           if (!self->hud_updating_) self->dispatch_hud_control(subtitle_choice(active_id(c)));
       }));
    on(delay, "value-changed", G_CALLBACK(+[](GtkSpinButton* b, gpointer d) {
           auto* self = static_cast<LinuxSurface*>(d);
           if (!self->hud_updating_)
               self->dispatch_hud_control(HelperCommand::set_subtitle_delay(gtk_spin_button_get_value(b)));
       }));
    on(whisper, "clicked",
       G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->trigger_native_whisper(); }));
    on(display, "clicked",
       G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->cycle_display_mode(); }));
    on(fullscreen, "clicked",
       G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->toggle_fullscreen(); }));
    return {};
}

// GTK owns the returned text, so it is copied before the menu can change. No active entry gives an
// empty optional.
std::optional<std::string> LinuxSurface::active_id(GtkComboBox* c) {
    const char* id = gtk_combo_box_get_active_id(c);
    return id ? std::optional<std::string>(id) : std::nullopt;
}

// The one way a HUD control reaches the helper; it never waits for an answer.
void LinuxSurface::dispatch_hud_control(HelperCommand command) {
    // A command that cannot be sent is logged and dropped, not kept for later. The widgets are
    // corrected, if needed, by the next state report.
    auto state = app_.states().get<NativeVideoState>();
    if (!state) return;
    if (auto r = send_playback_command(*state, std::move(command)); !r)
        util::log::warn(kLogTarget, "[NativeVideo] HUD control ignored: {}", r.error());
}

// Previous, next and close are not commands for the helper. They go out as native video events,
// stamped with the current generation so that the receiver can tell which playback they belong to.
void LinuxSurface::emit_hud_event(EventKind kind) {
    auto state = app_.states().get<NativeVideoState>();
    if (!state) return;
    auto e = make_event(kind);
    *e.field("generation") = state->current_native_generation();
    (void)emit_native_video_event(app_, e);
}

// Without text the label is emptied and hidden, so no blank badge takes up space in the row. The
// null test allows a call before build_hud has made the label.
void LinuxSurface::set_speed_badge(const std::optional<std::string>& text) {
    if (speed_badge_ == nullptr) return;
    gtk_label_set_text(GTK_LABEL(speed_badge_), text ? text->c_str() : "");
    gtk_widget_set_visible(speed_badge_, text.has_value());
}

// Shows the text for 600 milliseconds. Each call starts its own timer with its own copy of the
// text, and a timer hides the label only if that text is still showing. If "+10" is followed by
// "+20" after 300 milliseconds, the first timer finds another text and leaves the label alone.
void LinuxSurface::show_seek_indicator(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(seek_indicator_), text.c_str());
    gtk_widget_show(seek_indicator_);
    util::log::info(kLogTarget, "[NativeVideo] seek indicator {}", text);
    struct Pending {
        GtkWidget* label;
        std::string text;
    };
    auto* pending = new Pending{seek_indicator_, text};
    // The overlay can be torn down before the timer fires. The weak pointer sets label to null
    // when the widget is destroyed, so the callback does not touch a dead label.
    g_object_add_weak_pointer(G_OBJECT(seek_indicator_), reinterpret_cast<gpointer*>(&pending->label));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 600,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (p->label != nullptr && p->text == gtk_label_get_text(GTK_LABEL(p->label))) gtk_widget_hide(p->label);
            return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // This runs when the timer is removed, for whatever reason. If the label still lives,
            // its weak pointer must be taken off first, or GTK would later write null into the
            // deleted Pending.
            if (p->label != nullptr)
                g_object_remove_weak_pointer(G_OBJECT(p->label), reinterpret_cast<gpointer*>(&p->label));
            delete p;
        });
}

// Carries out what a key press or similar input was translated to. The parts are independent and
// one effect can hold several. Indicator and badge come first, so the feedback is visible before a
// command goes out.
void LinuxSurface::apply(const HudEffect& e) {
    if (e.indicator) show_seek_indicator(*e.indicator);
    if (e.badge_changed) set_speed_badge(e.badge);
    if (e.toggle_fullscreen) toggle_fullscreen();
    if (e.toggle_diagnostics) gtk_widget_set_visible(diagnostics_, !gtk_widget_get_visible(diagnostics_));
    // Switching the menu is enough: the guard is off here, so its "changed" handler sends the
    // matching command just as for a click. From the off entry this goes to entry 1, the first
    // track; from any track it goes back to off.
    if (e.toggle_subtitles) {
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(subtitle_));
        if (id != nullptr && std::string_view(id) == "__off__")
            gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), 1);
        else
            gtk_combo_box_set_active_id(GTK_COMBO_BOX(subtitle_), "__off__");
    }
    // The step goes through the slider, whose "value-changed" handler sends the new volume. At
    // 0.95 a step of 0.1 is clamped to 1.0. If the slider is already at the end its value does not
    // change, and nothing is sent.
    if (e.volume_step != 0)
        gtk_range_set_value(GTK_RANGE(volume_scale_),
                            std::clamp(gtk_range_get_value(GTK_RANGE(volume_scale_)) + e.volume_step, 0.0, 1.0));
    if (e.event == HudEvent::CloseRequested) emit_hud_event(EventKind::CloseRequested);
    if (e.command) dispatch_hud_control(*e.command);
}

void LinuxSurface::set_whisper_button(const WhisperButton& b) {
    gtk_button_set_label(GTK_BUTTON(whisper_), b.label.c_str());
    gtk_widget_set_sensitive(whisper_, b.sensitive);
}

// Starts subtitle generation for the media now playing. The work can take long, so it runs on a
// thread of its own, and only the results come back to the GUI thread.
void LinuxSurface::trigger_native_whisper() {
    auto state = app_.states().get<NativeVideoState>();
    if (!state) return;
    const std::uint64_t g = state->current_native_generation();
    // The button is disabled before anything else, so a second click cannot start another job
    // while this one runs. It is enabled again below if there is no media for the generation, by a
    // status report from the job, or by a new set of tracks.
    set_whisper_button({"CC\u2026", false});
    auto media = state->current_media_for_generation(g);
    if (!media) {
        util::log::warn(kLogTarget, "[NativeVideo] Whisper generation ignored: {}",
                        "Whisper request belongs to a stale native generation");
        set_whisper_button({"CC!", true});
        return;
    }
    // A position that is not finite or is negative becomes 0, so the job gets a usable start time.
    NativeWhisperJob job{g, media->path, media->item_id,
                         std::isfinite(media->position) ? std::max(media->position, 0.0) : 0.0};
    // The job may outlast the overlay. A weak reference lets the overlay go while the thread still
    // runs; the state is copied into the lambdas instead, since the job needs it throughout.
    auto weak = weak_from_this();
    auto* app = &app_;
    std::thread([job, weak, app, state] {
        auto service = whisper_service();
        WhisperJobDeps deps{service.generate,
                            service.query_status,
                            [state] { return state->current_native_generation(); },
                            [state, app](HelperCommand c) -> std::expected<void, std::string> {
                                // The job sends its commands straight to the runtime, not through
                                // the HUD's widgets, because this runs on the worker thread. A
                                // runtime that has stopped is returned as an error for the job to
                                // deal with.
                                auto runtime = start_native_video_runtime(*state, *app);
                                if (!runtime) return std::unexpected(runtime.error());
                                if (!runtime->sender.send(std::move(c)))
                                    return std::unexpected(std::string("native video runtime is not running"));
                                return {};
                            },
                            [app, weak, state](std::uint64_t generation, const std::string& status,
                                               const std::optional<std::string>& message) {
                                // The page gets each status directly from the worker thread,
                                // whether or not the overlay still exists. The button is a GTK
                                // widget and may be touched only on the GUI thread, so its update
                                // is posted there.
                                app->emit("native-video-whisper-status",
                                          whisper_status_payload(generation, status, message));
                                (void)app->post_to_gui([weak, state, generation, status] {
                                    // Time has passed since the post, so everything is checked
                                    // again: the overlay may be gone or taken down, or another
                                    // generation may be playing whose button must not show this
                                    // job's status.
                                    auto self = weak.lock();
                                    if (!self || !self->built_ || state->current_native_generation() != generation)
                                        return;
                                    self->set_whisper_button(whisper_button_for(status));
                                });
                            },
                            [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
        run_native_whisper_job(job, deps);
    }).detach();
}

// Guarded: writes of the helper's own state into the widgets send nothing back.
void LinuxSurface::playback(HelperCommand command) {
    // During such writes hud_updating_ is set, and the command is discarded here.
    if (!hud_updating_) dispatch_hud_control(std::move(command));
}

void LinuxSurface::on_play_pause(GtkButton*, gpointer self) {
    // Needs no guard, since changing the button's icon does not emit "clicked". paused_ is not
    // changed here; it and the icon follow when the helper reports its new state.
    auto* s = static_cast<LinuxSurface*>(self);
    s->dispatch_hud_control(HelperCommand::set_paused(!s->paused_));
}

void LinuxSurface::on_mute(GtkToggleButton* b, gpointer data) {
    auto* self = static_cast<LinuxSurface*>(data);
    if (self->hud_updating_) return;
    // GTK has already flipped the button when this runs. On a click while unmuted, wanted is true,
    // the button is set back to false and the helper is asked to mute; its next report then turns
    // the button on.
    const bool wanted = gtk_toggle_button_get_active(b);
    // The button shows the muted state only once the helper confirms it.
    self->hud_updating_ = true;
    // Setting the button back emits "toggled" again and calls this same handler. The guard makes
    // that inner call return at once; without it the handler would send the opposite command.
    gtk_toggle_button_set_active(b, self->cells_.muted);
    self->hud_updating_ = false;
    self->dispatch_hud_control(HelperCommand::set_muted(wanted));
}

void LinuxSurface::on_volume(GtkRange* r, gpointer self) {
    // Goes through playback, so volume reports from the helper stay silent while the slider and
    // the volume keys are sent.
    static_cast<LinuxSurface*>(self)->playback(HelperCommand::set_volume(gtk_range_get_value(r)));
}

void LinuxSurface::on_close(GtkButton*, gpointer self) {
    // Only asks for the close; the overlay is not taken down here.
    static_cast<LinuxSurface*>(self)->emit_hud_event(EventKind::CloseRequested);
}

}  // namespace mirrowdale::native_video::platform
