/*
 * Declares the event names and one emit function for each, so that callers pass typed values and
 * leave the JSON form to the implementation.
 */
#pragma once
// The webview events through which the web interface follows the native player.

#include <cstdint>
#include <string>
#include <string_view>

#include "native_video/events.hpp"
#include "native_video/state.hpp"

namespace mirrowdale::shell_logic {
class AppHandle;
}

namespace mirrowdale::native_video {

// These strings are the contract with the page: a listener has to use exactly the same text, so a
// change here needs the same change there.
inline constexpr std::string_view kEventName = "native-video-event";
inline constexpr std::string_view kSnapshotEvent = "native-video-snapshot";
inline constexpr std::string_view kRuntimeErrorEvent = "native-video-runtime-error";
inline constexpr std::string_view kRuntimeExitedEvent = "native-video-runtime-exited";
inline constexpr std::string_view kRuntimeRecoveredEvent = "native-video-runtime-recovered";

void emit_native_video_event(shell_logic::AppHandle& app, const NativeVideoEvent& event);
void emit_native_video_snapshot(shell_logic::AppHandle& app, const NativeVideoSnapshot& snapshot);
// The page receives the message as a JSON string, not wrapped in an object.
void emit_native_video_runtime_error(shell_logic::AppHandle& app, std::string_view message);
// Arrives as plain true or false.
void emit_native_video_runtime_exited(shell_logic::AppHandle& app, bool clean);
// {"generation":7,"reason":"helper_exit"}
void emit_native_video_runtime_recovered(shell_logic::AppHandle& app, std::uint64_t generation,
                                         std::string_view reason);

}  // namespace mirrowdale::native_video
