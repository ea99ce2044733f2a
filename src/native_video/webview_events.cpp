/*
 * Turns native player changes into webview events, each a fixed event name with a payload that is
 * already JSON text.
 */
#include "native_video/webview_events.hpp"

#include <fmt/format.h>

#include "shell_logic/app_handle.hpp"

namespace mirrowdale::native_video {

void emit_native_video_event(shell_logic::AppHandle& app, const NativeVideoEvent& event) {
    app.emit_json_text(kEventName, native_video_event_json(event));
}

void emit_native_video_snapshot(shell_logic::AppHandle& app, const NativeVideoSnapshot& snapshot) {
    app.emit_json_text(kSnapshotEvent, snapshot_json(snapshot));
}

// json_string makes the message a JSON string, so quotes or line breaks in an error text cannot
// break the payload.
void emit_native_video_runtime_error(shell_logic::AppHandle& app, std::string_view message) {
    app.emit_json_text(kRuntimeErrorEvent, json_string(message));
}

// The payload is a bare JSON boolean, not an object.
void emit_native_video_runtime_exited(shell_logic::AppHandle& app, bool clean) {
    app.emit_json_text(kRuntimeExitedEvent, clean ? "true" : "false");
}

void emit_native_video_runtime_recovered(shell_logic::AppHandle& app, std::uint64_t generation,
                                         std::string_view reason) {
    // Doubled braces are fmt's escape for literal ones; the reason gets its quotes from
    // json_string.
    app.emit_json_text(kRuntimeRecoveredEvent,
                       fmt::format("{{\"generation\":{},\"reason\":{}}}", generation, json_string(reason)));
}

}  // namespace mirrowdale::native_video
