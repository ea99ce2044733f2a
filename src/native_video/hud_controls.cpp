/*
 * Turns keys, presses, swipes and menu choices into helper commands and display changes, and
 * playback state into the texts and entries the HUD shows. Input functions return a HudEffect or a
 * command for the caller to carry out, and none of them sends anything itself. They read the
 * current state from HudCells; hud_key is the one that also writes to it, and only to the speed.
 * The remaining functions compute their answer from their arguments alone, so they need no
 * particular order of calls.
 */
#include "native_video/hud_controls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace mirrowdale::native_video {

std::string hud_clock_text(double seconds) {
    // Converting NaN or infinity to an integer is undefined, so those become 0 before the cast.
    // The cast drops fractions: 3725.9 becomes 3725 and prints as 1:02:05.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto total = static_cast<long long>(seconds);
    if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::optional<std::string> speed_badge_text(double speed) {
    // Only a speed equal to 1 up to rounding hides the badge here; playback_speed_badge allows a
    // wider margin for speeds the helper reports.
    if (std::fabs(speed - 1.0) < std::numeric_limits<double>::epsilon()) return std::nullopt;
    return fmt::format("{:.2f}×", speed);
}

// The order must match the table in speed_entry_for, which maps the other way.
double speed_for_entry(int active) {
    switch (active) {
        case 0:
            return 0.5;
        case 2:
            return 1.5;
        case 3:
            return 2.0;
        default:
            return 1.0;
    }
}

std::string next_display_mode(std::string_view mode) {
    if (mode == "fit") return "fill";
    if (mode == "fill") return "original";
    // Covers "original" as well as unknown words, so a bad mode re-enters the cycle at its start.
    return "fit";
}

std::string display_mode_tooltip(std::string_view mode) {
    return mode == "fill" ? "Display mode: Fill" : mode == "original" ? "Display mode: Original" : "Display mode: Fit";
}

namespace {

// The new speed is stored at once instead of waiting for the helper to confirm it, so quick
// repeated presses add up: 1.0, 1.25, 1.5.
HudEffect speed_change(HudCells& cells, double speed) {
    HudEffect e;
    e.handled = true;
    cells.speed = speed;
    e.badge_changed = true;
    e.badge = speed_badge_text(speed);
    e.command = HelperCommand::set_speed(speed);
    return e;
}

}  // namespace

HudEffect hud_key(std::string_view key, bool shift, bool control, HudCells& cells) {
    HudEffect e;
    e.handled = true;
    // Control wins when both modifiers are held. The step is in seconds and applies only to Left
    // and Right.
    const double step = control ? 30.0 : shift ? 1.0 : 5.0;
    if (key == "space") {
        // Only the request is made here; cells.paused keeps its value until something else updates
        // it, and the same goes for mute.
        e.command = HelperCommand::set_paused(!cells.paused);
    } else if (key == "plus" || key == "equal" || key == "bracketright") {
        // The keys keep the speed between 0.25 and 4.0, so a step up from 3.9 gives 4.0 and not
        // 4.15.
        return speed_change(cells, std::min(cells.speed + 0.25, 4.0));
    } else if (key == "minus" || key == "bracketleft") {
        return speed_change(cells, std::max(cells.speed - 0.25, 0.25));
    } else if (key == "c" || key == "C") {
        e.toggle_subtitles = true;
    } else if (key == "e" || key == "E") {
        e.command = HelperCommand::seek(cells.position + 1.0 / 60.0);
    } else if (key == "f" || key == "F") {
        e.toggle_fullscreen = true;
    } else if (key == "i" || key == "I") {
        e.toggle_diagnostics = true;
    } else if (key == "m" || key == "M") {
        e.command = HelperCommand::set_muted(!cells.muted);
    } else if (key == "BackSpace") {
        cells.speed = 1.0;
        // The badge text is left empty while badge_changed is set, which tells the caller to hide
        // the badge.
        e.badge_changed = true;
        e.command = HelperCommand::set_speed(1.0);
    } else if (key == "Escape") {
        e.event = HudEvent::CloseRequested;
    } else if (key == "Left") {
        // Seeking back stops at 0. Seeking forward has no upper bound here, because the cells do
        // not hold the duration.
        e.command = HelperCommand::seek(std::max(cells.position - step, 0.0));
    } else if (key == "Right") {
        e.command = HelperCommand::seek(cells.position + step);
    } else if (key == "Up") {
        e.volume_step = 0.05;
    } else if (key == "Down") {
        e.volume_step = -0.05;
    } else {
        // Reached by unknown keys only, so the caller can tell that the press was not used.
        e.handled = false;
    }
    return e;
}

HudEffect video_area_press(double x, double width, const HudCells& cells) {
    HudEffect e;
    e.handled = true;
    // The lower bound of 1 avoids dividing by zero before the area has a size. With a width of
    // 900, presses left of 297 go back, those right of 603 go forward, and the middle toggles
    // pause.
    const double ratio = x / std::max(width, 1.0);
    if (ratio < 0.33) {
        e.indicator = "−10s";
        e.command = HelperCommand::seek(std::max(cells.position - 10.0, 0.0));
    } else if (ratio > 0.67) {
        e.indicator = "+10s";
        e.command = HelperCommand::seek(cells.position + 10.0);
    } else {
        e.indicator = cells.paused ? "Play" : "Pause";
        e.command = HelperCommand::set_paused(!cells.paused);
    }
    return e;
}

HudEffect video_area_swipe(double dx, double dy, const HudCells& cells) {
    HudEffect e;
    e.handled = true;
    // Short or mostly vertical swipes are swallowed: they count as handled but carry no command.
    // With dy at 40, dx must exceed 60.
    if (std::fabs(dx) < 20 || std::fabs(dx) <= 1.5 * std::fabs(dy)) return e;
    // Every 50 units of travel are worth 10 seconds, so dx of 100 seeks 20 seconds ahead. A
    // negative delta brings its own minus sign, so only the plus is added to the text.
    const double delta = dx / 50.0 * 10.0;
    e.indicator = fmt::format("{}{}s", delta >= 0 ? "+" : "", delta);
    e.command = HelperCommand::seek(std::max(cells.position + delta, 0.0));
    return e;
}

double seek_drag_value(double offset_x, double width, double upper, double drag_start) {
    // std::clamp requires its upper limit not to lie below the lower one, so a negative range is
    // raised to 0 first. For example, an offset of 100 on a width of 400, with upper 120 and a
    // start of 30, gives 60.
    upper = std::max(upper, 0.0);
    return std::clamp(offset_x / std::max(width, 1.0) * upper + drag_start, 0.0, upper);
}

std::optional<HelperCommand> interpolation_choice(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    // Only "svp" is sent with a preset; other ids go without one. The last argument is 60 in both
    // cases.
    return HelperCommand::set_interpolation(*id, *id == "svp" ? std::optional<std::string>("balanced") : std::nullopt,
                                            60);
}

HelperCommand subtitle_choice(const std::optional<std::string>& id) {
    // No selection and the "__off__" entry mean the same: the helper is told to select no track.
    if (!id || *id == "__off__") return HelperCommand::select_subtitle_track(std::nullopt);
    return HelperCommand::select_subtitle_track(*id);
}

bool hud_should_hide(double seconds_since_activity, bool seek_dragging, bool focus_in_hud) {
    if (seek_dragging || focus_in_hud) return false;
    return std::max(seconds_since_activity, 0.0) >= 3.0;
}

int speed_entry_for(double speed) {
    // The tolerance absorbs rounding in reported speeds. Speeds reached by key that the table
    // lacks, such as 1.25, give -1.
    constexpr double speeds[] = {0.5, 1.0, 1.5, 2.0};
    for (int i = 0; i < 4; ++i)
        if (std::fabs(speed - speeds[i]) < 0.001) return i;
    return -1;
}

std::optional<std::string> playback_speed_badge(double speed) {
    if (std::fabs(speed - 1.0) < 0.001) return std::nullopt;
    return fmt::format("{:.2f}×", speed);
}

int default_audio_entry(const std::vector<TrackInfo>& audio) {
    if (audio.empty()) return -1;
    for (std::size_t i = 0; i < audio.size(); ++i)
        if (audio[i].is_default) return static_cast<int>(i);
    return 0;
}

int default_subtitle_entry(const std::vector<TrackInfo>& subtitles) {
    for (std::size_t i = 0; i < subtitles.size(); ++i)
        if (subtitles[i].is_default || subtitles[i].is_forced) return static_cast<int>(i) + 1;
    return 0;
}

std::string interpolation_tooltip(const std::optional<std::string>& svp_status) {
    return svp_status.value_or("SVP runtime unavailable");
}

bool interpolation_selects_svp(const std::optional<std::string>& svp_status) {
    // An empty optional compares unequal to any text, so a missing status selects nothing.
    return svp_status == "active_external" || svp_status == "selected_external";
}

namespace {
std::string copy_path_word(const std::optional<std::string>& surface_mode, bool zero_cpu_copy) {
    // The surface mode decides whenever it is present; the zero-copy flag is consulted only
    // without it. An unknown mode reads as CPU.
    if (!surface_mode) return zero_cpu_copy ? "GPU" : "SHM";
    if (*surface_mode == "shared_memory_rgba") return "SHM";
    if (*surface_mode == "dma_buf_external_oes") return "DMA";
    if (*surface_mode == "svp_yuv420p_shared_memory_to_gpu") return "SVP-SHM/GPU";
    return "CPU";
}
}  // namespace

std::string diagnostics_badge_text(const NativeVideoEvent& e, double first_frame_latency_ms) {
    std::string text = fmt::format("{} {} {} {:.1f}→{:.1f}/{:.1f} fps · q{}", e.string("decoder").value_or("decoder"),
                                   e.string("hardware_device").value_or("cpu"),
                                   copy_path_word(e.string("surface_mode"), e.boolean("zero_cpu_copy").value_or(false)),
                                   e.f64("source_fps").value_or(0), e.f64("produced_fps").value_or(0),
                                   e.f64("presented_fps").value_or(0), e.u64("queue_depth").value_or(0));
    text += fmt::format(" · {}×{} · {}", e.u64("width").value_or(0), e.u64("height").value_or(0),
                        e.string("interpolation_engine").value_or("off"));
    const auto drift = e.f64("av_drift_ms");
    // The drift prints with its sign even when positive: 3.24 becomes +3.2ms.
    text += fmt::format(" · {} drop · A/V {}", e.u64("dropped_frames").value_or(0),
                        drift ? fmt::format("{:+.1f}ms", *drift) : std::string("n/a"));
    text += first_frame_latency_ms != 0 ? fmt::format(" · first {:.1f}ms", first_frame_latency_ms)
                                        : std::string(" · first pending");
    const auto seek = e.f64("seek_latency_ms");
    text += seek ? fmt::format(" · seek {:.1f}ms", *seek) : std::string(" · seek n/a");
    return text;
}

namespace {
// Callers add in 64 bits and narrow the result here, since overflow in a 32-bit signed sum would
// be undefined.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

OverlayMargins overlay_bottom_margins(std::int32_t origin_y, std::int32_t viewport_height, std::int32_t workarea_y,
                                      std::int32_t workarea_height) {
    const std::int32_t viewport_bottom = saturate(std::int64_t{origin_y} + viewport_height);
    const std::int32_t workarea_bottom = saturate(std::int64_t{workarea_y} + workarea_height);
    // A viewport that ends above the work area's edge gives 0, so the margins never shrink. With a
    // viewport bottom of 1080 and a work area bottom of 1040, the overflow is 40 and the margins
    // become 52 and 132.
    const std::int32_t overflow = std::max(saturate(std::int64_t{viewport_bottom} - workarea_bottom), 0);
    return {saturate(std::int64_t{overflow} + 12), saturate(std::int64_t{overflow} + 92)};
}

}  // namespace mirrowdale::native_video
