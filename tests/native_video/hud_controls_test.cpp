// The overlay's keys, clicks, swipes and badges: what each posts to the helper and shows.

#include <gtest/gtest.h>

#include "native_video/hud_controls.hpp"

namespace mirrowdale::native_video {
namespace {

std::string posted(const HudEffect& e) { return e.command ? e.command->json() : ""; }

TEST(HudControls, KeysPostTheirCommands) {
    struct Case {
        const char* key;
        bool shift, control;
        double position, speed;
        bool paused, muted;
        std::string command;
        double speed_after;
    };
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
        cells.position = c.position, cells.speed = c.speed, cells.paused = c.paused, cells.muted = c.muted;
        auto e = hud_key(c.key, c.shift, c.control, cells);
        EXPECT_TRUE(e.handled) << c.key;
        EXPECT_EQ(posted(e), c.command) << c.key;
        EXPECT_EQ(cells.speed, c.speed_after) << c.key;
    }
    HudCells cells;
    cells.speed = 2.0;
    auto back = hud_key("BackSpace", false, false, cells);
    EXPECT_TRUE(back.badge_changed);
    EXPECT_FALSE(back.badge);  // hidden at 1×
    EXPECT_EQ(*hud_key("equal", false, false, cells).badge, "1.25×");

    EXPECT_EQ(hud_key("Escape", false, false, cells).event, HudEvent::CloseRequested);
    EXPECT_TRUE(hud_key("f", false, false, cells).toggle_fullscreen);
    EXPECT_TRUE(hud_key("I", false, false, cells).toggle_diagnostics);
    EXPECT_TRUE(hud_key("c", false, false, cells).toggle_subtitles);
    EXPECT_EQ(hud_key("Up", false, false, cells).volume_step, 0.05);
    EXPECT_EQ(hud_key("Down", false, false, cells).volume_step, -0.05);
    auto other = hud_key("q", false, false, cells);
    EXPECT_FALSE(other.handled);
    EXPECT_FALSE(other.command);
}

TEST(HudControls, ClicksAndSwipesOnTheVideo) {
    HudCells cells;
    cells.position = 4;
    auto left = video_area_press(100, 960, cells);
    EXPECT_EQ(*left.indicator, "−10s");
    EXPECT_EQ(posted(left), R"({"type":"seek","position":0.0})");
    auto right = video_area_press(900, 960, cells);
    EXPECT_EQ(*right.indicator, "+10s");
    EXPECT_EQ(posted(right), R"({"type":"seek","position":14.0})");
    cells.paused = true;
    auto middle = video_area_press(480, 960, cells);
    EXPECT_EQ(*middle.indicator, "Play");
    EXPECT_EQ(posted(middle), R"({"type":"set_paused","paused":false})");

    auto swipe = video_area_swipe(100, 10, cells);
    EXPECT_EQ(*swipe.indicator, "+20s");
    EXPECT_EQ(posted(swipe), R"({"type":"seek","position":24.0})");
    auto back = video_area_swipe(-35, 0, cells);
    EXPECT_EQ(*back.indicator, "-7s");
    for (auto [dx, dy] : {std::pair{15.0, 0.0}, std::pair{60.0, 50.0}}) {
        auto none = video_area_swipe(dx, dy, cells);
        EXPECT_FALSE(none.command) << dx;
        EXPECT_FALSE(none.indicator) << dx;
    }
}

TEST(HudControls, CombosBadgesModesAndAutoHide) {
    EXPECT_EQ(posted({.command = interpolation_choice("svp")}),
              R"({"type":"set_interpolation","engine":"svp","preset":"balanced","target_fps":60})");
    EXPECT_EQ(posted({.command = interpolation_choice("off")}),
              R"({"type":"set_interpolation","engine":"off","preset":null,"target_fps":60})");
    EXPECT_FALSE(interpolation_choice(std::nullopt));
    EXPECT_EQ(subtitle_choice("__off__").json(), R"({"type":"select_subtitle_track","track_id":null})");
    EXPECT_EQ(subtitle_choice(std::nullopt).json(), R"({"type":"select_subtitle_track","track_id":null})");
    EXPECT_EQ(subtitle_choice("s1").json(), R"({"type":"select_subtitle_track","track_id":"s1"})");

    EXPECT_EQ(speed_for_entry(0), 0.5);
    EXPECT_EQ(speed_for_entry(3), 2.0);
    EXPECT_EQ(speed_for_entry(-1), 1.0);
    EXPECT_EQ(speed_badge_text(1.5), "1.50×");
    EXPECT_FALSE(speed_badge_text(1.0));

    EXPECT_EQ(next_display_mode("fit"), "fill");
    EXPECT_EQ(next_display_mode("fill"), "original");
    EXPECT_EQ(next_display_mode("original"), "fit");
    EXPECT_EQ(display_mode_tooltip("original"), "Display mode: Original");

    EXPECT_EQ(hud_clock_text(-3), "0:00");
    EXPECT_EQ(hud_clock_text(65.9), "1:05");
    EXPECT_EQ(hud_clock_text(3723), "1:02:03");
    EXPECT_EQ(seek_drag_value(480, 960, 100, 10), 60);
    EXPECT_EQ(seek_drag_value(-960, 960, 100, 10), 0);
    EXPECT_EQ(seek_drag_value(960, 0, 100, 50), 100);

    EXPECT_FALSE(hud_should_hide(2.9, false, false));
    EXPECT_TRUE(hud_should_hide(3.0, false, false));
    EXPECT_FALSE(hud_should_hide(10, true, false));
    EXPECT_FALSE(hud_should_hide(10, false, true));
    EXPECT_FALSE(hud_should_hide(-5, false, false));
}

}  // namespace
}  // namespace mirrowdale::native_video
