// The overlay's keys, clicks, swipes and badges: what each posts to the helper and shows.

#include <gtest/gtest.h>

#include "native_video/hud_controls.hpp"

namespace mirrowdale::native_video {
namespace {

// An empty string stands for no command, so both cases can be compared as text.
std::string posted(const HudEffect& e) { return e.command ? e.command->json() : ""; }

// Checks for each key the command it posts and the speed it leaves in the cells.
TEST(HudControls, KeysPostTheirCommands) {
    struct Case {
        const char* key;
        bool shift, control;
        double position, speed;
        bool paused, muted;
        std::string command;
        double speed_after;
    };
    // Positions are kept at 0 or above, so Left from 3 lands on 0. Shift steps by 1 second, 3 − 1
    // = 2, and control by 30, 3 + 30 = 33, with control winning when both are held. Speed stops at
    // 4.0 and 0.25, but the command is still posted there. The e key moves one sixtieth of a
    // second: 1 + 1/60 = 1.01666….
    const std::vector<Case> cases = {
        {"space", false, false, 3, 1, true, false, R"({"type":"set_paused","paused":false})", 1},
        {"Left", false, false, 3, 1, false, false, R"({"type":"seek","position":0.0})", 1},
        {"Left", true, false, 3, 1, false, false, R"({"type":"seek","position":2.0})", 1},
        {"Right", true, true, 3, 1, false, false, R"({"type":"seek","position":33.0})", 1},
        {"plus", false, false, 0, 4.0, false, false, R"({"type":"set_speed","speed":4.0})", 4.0},
        {"bracketright", false, false, 0, 1.0, false, false, R"({"type":"set_speed","speed":1.25})", 1.25},
        {"minus", false, false, 0, 0.25, false, false, R"({"type":"set_speed","speed":0.25})", 0.25},
        {"BackSpace", false, false, 0, 2.0, false, false, R"({"type":"set_speed","speed":1.0})", 1.0},
        {"M", false, false, 0, 1, false, false, R"({"type":"set_muted","muted":true})", 1},
        {"e", false, false, 1, 1, false, false, R"({"type":"seek","position":1.0166666666666666})", 1},
    };
    for (const auto& c : cases) {
        HudCells cells;
        // Fresh cells for every case, because hud_key() writes the new speed into them.
        cells.position = c.position, cells.speed = c.speed, cells.paused = c.paused, cells.muted = c.muted;
        auto e = hud_key(c.key, c.shift, c.control, cells);
        EXPECT_TRUE(e.handled) << c.key;
        EXPECT_EQ(posted(e), c.command) << c.key;
        // The cell changes at once, without waiting for the helper to report back, so the next key
        // press starts from the new speed.
        EXPECT_EQ(cells.speed, c.speed_after) << c.key;
    }
    HudCells cells;
    cells.speed = 2.0;
    auto back = hud_key("BackSpace", false, false, cells);
    // A changed badge with no text means hide it, which differs from a key that leaves the badge
    // alone.
    EXPECT_TRUE(back.badge_changed);
    EXPECT_FALSE(back.badge);  // hidden at 1×
    // BackSpace above put the shared cells back to 1.0, so one step up gives 1.25.
    EXPECT_EQ(*hud_key("equal", false, false, cells).badge, "1.25×");

    EXPECT_EQ(hud_key("Escape", false, false, cells).event, HudEvent::CloseRequested);
    EXPECT_TRUE(hud_key("f", false, false, cells).toggle_fullscreen);
    EXPECT_TRUE(hud_key("I", false, false, cells).toggle_diagnostics);
    EXPECT_TRUE(hud_key("c", false, false, cells).toggle_subtitles);
    // Volume is returned as a step for the caller to apply.
    EXPECT_EQ(hud_key("Up", false, false, cells).volume_step, 0.05);
    EXPECT_EQ(hud_key("Down", false, false, cells).volume_step, -0.05);
    // An unknown key must report itself as not handled and post nothing.
    auto other = hud_key("q", false, false, cells);
    EXPECT_FALSE(other.handled);
    EXPECT_FALSE(other.command);
}

// Presses are judged by where they fall across the width, swipes by their distance and direction.
TEST(HudControls, ClicksAndSwipesOnTheVideo) {
    HudCells cells;
    cells.position = 4;
    // Near the left edge of 960: back 10 seconds. From 4 that would be −6, so the seek is held at
    // 0 while the indicator still shows the full step.
    auto left = video_area_press(100, 960, cells);
    EXPECT_EQ(*left.indicator, "−10s");
    EXPECT_EQ(posted(left), R"({"type":"seek","position":0.0})");
    auto right = video_area_press(900, 960, cells);
    EXPECT_EQ(*right.indicator, "+10s");
    EXPECT_EQ(posted(right), R"({"type":"seek","position":14.0})");
    cells.paused = true;
    // The middle toggles playback, and the indicator names the action just taken, so it reads Play
    // when the video was paused.
    auto middle = video_area_press(480, 960, cells);
    EXPECT_EQ(*middle.indicator, "Play");
    EXPECT_EQ(posted(middle), R"({"type":"set_paused","paused":false})");

    // Five pixels make one second: 100 / 5 = 20, and 4 + 20 = 24. The 10 pixels of vertical drift
    // do not matter.
    auto swipe = video_area_swipe(100, 10, cells);
    EXPECT_EQ(*swipe.indicator, "+20s");
    EXPECT_EQ(posted(swipe), R"({"type":"seek","position":24.0})");
    // −35 / 5 = −7. The swipe text uses a plain hyphen, while the press indicator above uses the
    // typographic minus sign.
    auto back = video_area_swipe(-35, 0, cells);
    EXPECT_EQ(*back.indicator, "-7s");
    // The first movement is too short. The second is long enough across, but its 50 vertical
    // pixels are too many beside 60 for it to count as a swipe.
    for (auto [dx, dy] : {std::pair{15.0, 0.0}, std::pair{60.0, 50.0}}) {
        auto none = video_area_swipe(dx, dy, cells);
        EXPECT_FALSE(none.command) << dx;
        EXPECT_FALSE(none.indicator) << dx;
    }
}

TEST(HudControls, CombosBadgesModesAndAutoHide) {
    EXPECT_EQ(posted({.command = interpolation_choice("svp")}),
              R"({"type":"set_interpolation","engine":"svp","preset":"balanced","target_fps":60})");
    // Off sends a null preset but keeps the target rate in the command.
    EXPECT_EQ(posted({.command = interpolation_choice("off")}),
              R"({"type":"set_interpolation","engine":"off","preset":null,"target_fps":60})");
    // With nothing selected there is no command at all, unlike the subtitle menu below, where no
    // selection means turning subtitles off.
    EXPECT_FALSE(interpolation_choice(std::nullopt));
    EXPECT_EQ(subtitle_choice("__off__").json(), R"({"type":"select_subtitle_track","track_id":null})");
    EXPECT_EQ(subtitle_choice(std::nullopt).json(), R"({"type":"select_subtitle_track","track_id":null})");
    EXPECT_EQ(subtitle_choice("s1").json(), R"({"type":"select_subtitle_track","track_id":"s1"})");

    EXPECT_EQ(speed_for_entry(0), 0.5);
    EXPECT_EQ(speed_for_entry(3), 2.0);
    // An index of −1, a menu without a selection, falls back to normal speed.
    EXPECT_EQ(speed_for_entry(-1), 1.0);
    EXPECT_EQ(speed_badge_text(1.5), "1.50×");
    EXPECT_FALSE(speed_badge_text(1.0));

    EXPECT_EQ(next_display_mode("fit"), "fill");
    EXPECT_EQ(next_display_mode("fill"), "original");
    EXPECT_EQ(next_display_mode("original"), "fit");
    EXPECT_EQ(display_mode_tooltip("original"), "Display mode: Original");

    // Negative times show as zero and fractions are cut off, not rounded: 65.9 gives 1:05. Hours
    // appear when needed: 3723 = 3600 + 2 × 60 + 3.
    EXPECT_EQ(hud_clock_text(-3), "0:00");
    EXPECT_EQ(hud_clock_text(65.9), "1:05");
    EXPECT_EQ(hud_clock_text(3723), "1:02:03");
    // Half the width of a 100-second clip is 50 seconds, added to the start at 10. Results are
    // held between 0 and the duration, and a width of zero must still give a value in that range.
    EXPECT_EQ(seek_drag_value(480, 960, 100, 10), 60);
    EXPECT_EQ(seek_drag_value(-960, 960, 100, 10), 0);
    EXPECT_EQ(seek_drag_value(960, 0, 100, 50), 100);

    // The limit of 3 seconds is inclusive. Either flag keeps the overlay visible however long the
    // idle time, and a negative idle time does not hide it.
    EXPECT_FALSE(hud_should_hide(2.9, false, false));
    EXPECT_TRUE(hud_should_hide(3.0, false, false));
    EXPECT_FALSE(hud_should_hide(10, true, false));
    EXPECT_FALSE(hud_should_hide(10, false, true));
    EXPECT_FALSE(hud_should_hide(-5, false, false));
}

// The menu has entries for 0.5, 1, 1.5 and 2 at indexes 0 to 3. Speeds within a small tolerance
// count as equal, so 1.0004 selects entry 1 and shows no badge, while 1.25 has no entry and gives
// −1 but does show one.
TEST(HudDisplay, SpeedEntryAndBadgeFollowThePlaybackSpeed) {
    struct Case {
        double speed;
        int entry;
        std::optional<std::string> badge;
    };
    const Case cases[] = {{1.0004, 1, std::nullopt}, {1.25, -1, "1.25×"}, {0.5, 0, "0.50×"},
                          {2.0005, 3, "2.00×"},      {1.5, 2, "1.50×"},   {4.0, -1, "4.00×"}};
    for (const auto& c : cases) {
        EXPECT_EQ(speed_entry_for(c.speed), c.entry) << c.speed;
        EXPECT_EQ(playback_speed_badge(c.speed), c.badge) << c.speed;
    }
}

// The two menus count differently: audio entries start at the first track, while subtitle entry 0
// is off and the tracks start at 1.
TEST(HudDisplay, TrackMenusSelectDefaultAndForcedTracks) {
    auto track = [](const char* id, bool is_default, bool forced) {
        TrackInfo t;
        t.id = id, t.label = id, t.is_default = is_default, t.is_forced = forced;
        return t;
    };
    EXPECT_EQ(default_audio_entry({}), -1);
    // Without a default the first audio track is chosen; the forced flag plays no part for audio.
    EXPECT_EQ(default_audio_entry({track("a", false, false), track("b", false, true)}), 0);
    EXPECT_EQ(default_audio_entry({track("a", false, false), track("b", true, false)}), 1);
    EXPECT_EQ(default_subtitle_entry({}), 0);
    // No default here, so the forced track B is selected; as the second track it is entry 2.
    EXPECT_EQ(default_subtitle_entry({track("A", false, false), track("B", false, true)}), 2);
    // A default track wins over a forced one.
    EXPECT_EQ(default_subtitle_entry({track("A", true, false), track("B", false, true)}), 1);
    // Neither default nor forced: subtitles stay off.
    EXPECT_EQ(default_subtitle_entry({track("A", false, false)}), 0);
}

TEST(HudDisplay, InterpolationMenuFollowsTheSvpStatus) {
    EXPECT_EQ(interpolation_tooltip(std::nullopt), "SVP runtime unavailable");
    EXPECT_EQ(interpolation_tooltip(std::string("active_external")), "active_external");
    // An empty status is still a status and is shown as it is; the unavailable text is for a
    // missing one.
    EXPECT_EQ(interpolation_tooltip(std::string("")), "");
    // Both the active and the selected state put the menu on SVP, while merely being available
    // does not.
    EXPECT_TRUE(interpolation_selects_svp(std::string("active_external")));
    EXPECT_TRUE(interpolation_selects_svp(std::string("selected_external")));
    EXPECT_FALSE(interpolation_selects_svp(std::string("available")));
    EXPECT_FALSE(interpolation_selects_svp(std::nullopt));
    const auto svp = interpolation_choice(std::string("svp"));
    ASSERT_TRUE(svp);
    EXPECT_NE(svp->json().find("\"engine\":\"svp\""), std::string::npos) << svp->json();
}

TEST(HudDisplay, DiagnosticsBadgeFormat) {
    // Goes through the real event decoder, so fields left out of the JSON reach the badge the way
    // they would from the helper.
    auto parse = [](const std::string& line) {
        auto e = deserialize_native_video_event(line);
        EXPECT_TRUE(e) << (e ? "" : e.error());
        return *e;
    };
    const auto bare = parse(
        R"({"type":"diagnostics","generation":1,"produced_fps":59.94,"presented_fps":59.9,"dropped_frames":0,"zero_cpu_copy":true})");
    // Missing measurements read n/a, and a first-frame time of 0 reads pending. With no surface
    // mode given, zero_cpu_copy decides on GPU.
    EXPECT_EQ(diagnostics_badge_text(bare, 0),
              "decoder cpu GPU 0.0→59.9/59.9 fps · q0 · 0×0 · off · 0 drop · A/V n/a · first pending · seek n/a");
    const auto full = parse(
        R"({"type":"diagnostics","generation":1,"source_fps":23.976,"produced_fps":60,"presented_fps":59.5,"queue_depth":2,"width":1920,"height":1080,"dropped_frames":3,"zero_cpu_copy":false,"decoder":"h264","hardware_device":"vaapi","interpolation_engine":"svp","surface_mode":"dma_buf_external_oes","av_drift_ms":12.34,"seek_latency_ms":40.25})");
    // Numbers are rounded to one decimal: 23.976 to 24.0, 12.34 to 12.3 and 81.26 to 81.3. The
    // latency 40.25 is exact in binary, a true tie, and goes to the even digit, 40.2. The surface
    // mode gives DMA here although zero_cpu_copy is false.
    EXPECT_EQ(diagnostics_badge_text(full, 81.26),
              "h264 vaapi DMA 24.0→60.0/59.5 fps · q2 · 1920×1080 · svp · 3 drop · A/V +12.3ms · first 81.3ms · seek "
              "40.2ms");
    const auto other = parse(
        R"({"type":"diagnostics","generation":1,"produced_fps":1,"presented_fps":1,"dropped_frames":0,"zero_cpu_copy":true,"surface_mode":"something","av_drift_ms":-3})");
    // An unrecognised surface mode is shown as CPU even with zero_cpu_copy set, so a given mode
    // outweighs that flag.
    EXPECT_NE(diagnostics_badge_text(other, 0).find(" CPU "), std::string::npos);
    // A positive drift gets an explicit plus sign, as in the full case; a negative one carries its
    // own minus.
    EXPECT_NE(diagnostics_badge_text(other, 0).find("A/V -3.0ms"), std::string::npos);
}

}  // namespace
}  // namespace mirrowdale::native_video
