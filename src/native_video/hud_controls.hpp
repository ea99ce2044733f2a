#pragma once
// What the overlay's own controls do: keys, clicks and swipes on the video, the speed badge,
// the display-mode cycle, the seek scale's tooltip and touch drag, and when the HUD hides. The
// GTK handlers feed these the widget values and carry out the effect; nothing here touches GTK.

#include <optional>
#include <string>
#include <string_view>

#include "native_video/events.hpp"
#include "native_video/protocol.hpp"

namespace mirrowdale::native_video {

// The overlay's shared cells: the helper's last confirmed playback state and the HUD's own flags.
struct HudCells {
    double position = 0;
    bool paused = false;
    bool muted = false;
    double speed = 1.0;
    bool seek_dragging = false;
    std::string display_mode = "fit";
};

enum class HudEvent { None, NavigatePrevious, NavigateNext, CloseRequested };

struct HudEffect {
    bool handled = false;
    std::optional<HelperCommand> command{};
    std::optional<std::string> indicator{};  // the seek indicator's text
    bool badge_changed = false;
    std::optional<std::string> badge{};  // with badge_changed: the text, or none to hide it
    bool toggle_fullscreen = false;
    bool toggle_diagnostics = false;
    bool toggle_subtitles = false;
    double volume_step = 0;  // added to the volume scale's value, clamped to 0 … 1
    HudEvent event = HudEvent::None;
};

// "1:05", "1:02:03": whole seconds of a time, below 0 taken as 0.
std::string hud_clock_text(double seconds);
// The badge's text for a speed, none at 1×.
std::optional<std::string> speed_badge_text(double speed);
// The speed combo's entries 0 … 3; 1.0 for none or any other.
double speed_for_entry(int active);
// fit → fill → original → fit, and the tooltip of a mode.
std::string next_display_mode(std::string_view mode);
std::string display_mode_tooltip(std::string_view mode);

// A key by its toolkit name ("space", "plus", "Left", "c", …).
HudEffect hud_key(std::string_view key, bool shift, bool control, HudCells& cells);
// A single press of pointer button 1 at x of a video area `width` wide.
HudEffect video_area_press(double x, double width, const HudCells& cells);
// A touch swipe over the video area that ended with offsets dx, dy.
HudEffect video_area_swipe(double dx, double dy, const HudCells& cells);
// The seek scale's value during a touch drag.
double seek_drag_value(double offset_x, double width, double upper, double drag_start);
// The commands of the interpolation and subtitle combos for their active id.
std::optional<HelperCommand> interpolation_choice(const std::optional<std::string>& id);
HelperCommand subtitle_choice(const std::optional<std::string>& id);
// The HUD hides 3 s after the last activity, unless the seek scale is held or a HUD control has
// the keyboard focus.
bool hud_should_hide(double seconds_since_activity, bool seek_dragging, bool focus_in_hud);

// What the HUD shows of the helper's playback state: the speed entry (-1 for none) and badge,
// hidden within a thousandth of normal speed.
int speed_entry_for(double speed);
std::optional<std::string> playback_speed_badge(double speed);
// The entry a rebuilt track menu selects: the first default audio track (else entry 0; -1 for an
// empty list), the first default or forced subtitle track (its index plus one, after "off").
int default_audio_entry(const std::vector<TrackInfo>& audio);
int default_subtitle_entry(const std::vector<TrackInfo>& subtitles);
// The interpolation menu's tooltip and selection for the SVP status the runtime reports.
std::string interpolation_tooltip(const std::optional<std::string>& svp_status);
bool interpolation_selects_svp(const std::optional<std::string>& svp_status);
// The diagnostics badge of a diagnostics event, with the first-frame latency the runtime measured
// (0 while none has been).
std::string diagnostics_badge_text(const NativeVideoEvent& diagnostics, double first_frame_latency_ms);

// Bottom margins of the HUD (12) and the subtitles (92), raised by as much as the viewport's
// bottom edge lies below the work area's. Every sum saturates at the 32-bit limits.
struct OverlayMargins {
    std::int32_t hud = 12;
    std::int32_t subtitle = 92;
};
OverlayMargins overlay_bottom_margins(std::int32_t origin_y, std::int32_t viewport_height, std::int32_t workarea_y,
                                      std::int32_t workarea_height);

}  // namespace mirrowdale::native_video
