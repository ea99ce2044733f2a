#pragma once
// The window tests' driver of the real shell (mirrowdale-shell-driver.so, built beside the
// executable, loaded when a suite sets MIRROWDALE_SHELL_DRIVER to its name). What it does is
// chosen by the suite's environment:
//
//   MIRROWDALE_SHELL_SELF_TEST=1        after each load of an app-scheme page, run the self-test
//                                       (or a journey) and print its reports as "[ShellSelfTest]"
//                                       lines; the page's console goes to standard output.
//   MIRROWDALE_TEST_PICKED_PATH=dir     with the self-test on, the file picker answers `dir`.
//   MIRROWDALE_TEST_GALLERY_TILES=n     the self-test reports what the gallery shows (n tiles).
//   MIRROWDALE_TEST_VIDEO_NAMES=a,b     the self-test opens each clip and reports how it plays.
//   MIRROWDALE_TEST_SHARE_NAME, _AUTOSTART, _WINDOW_WORDS, _STORAGE   journeys (journeys.cpp).
//   MIRROWDALE_TEST_NATIVE_OPEN=clip    play the clip natively through the command table and
//                                       report the HUD (native_drive.cpp).
//   MIRROWDALE_TEST_NATIVE_RENDERER=1   once the app is set up, the native renderer counts as
//                                       available and safe mode as off.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell_driver.hpp"

namespace mirrowdale::shell_driver {

// Run from each document's start: watches which tile pictures fade in.
std::string fade_watch_script();
// The self-test run after the page loaded. With `add_directory` it also adds a directory through
// the page's "+ Add Directory" button; with `gallery_tiles` above 0 it only reports the gallery;
// with `video_names` it only opens each clip and reports how it plays. `hide` and `restore` are
// the shell's own scripts for hiding to the tray and coming back.
std::string self_test_script(bool add_directory, int gallery_tiles, const std::vector<std::string>& video_names,
                             const std::string& hide, const std::string& restore);
// The journeys the environment names; empty when it names none. Run in place of the self-test.
std::string journey_script();

// Plays `clip` natively through the command table once the window is up, and reports what the
// overlay's HUD shows; the observer is what the shell hands the overlay.
std::shared_ptr<native_video::platform::OverlayObserver> start_native_drive(shell_logic::AppHandle& app,
                                                                            std::string clip);

}  // namespace mirrowdale::shell_driver
