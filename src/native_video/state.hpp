#pragma once
// The native player's shared state, one per process: which media generation is current and who
// presents it, a copy of the playback values, the running runtime and the generation that owns
// it, the first-frame timer, the open media, the once-per-generation restart marker and the
// capabilities. Every part has its own lock; none is held while anything slow happens.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "native_video/channels.hpp"

namespace mirrowdale::shell_logic {
class AppHandle;
}

namespace mirrowdale::native_video {

struct NativeVideoPlayback {
    std::optional<std::int64_t> item_id;
    std::uint64_t generation = 0;
    double position = 0;
    double duration = 0;
    bool paused = false;
    double volume = 1.0;
    bool muted = false;
    double speed = 1.0;
    std::optional<std::string> selected_audio_track;
    std::optional<std::string> selected_subtitle_track;
    double subtitle_delay = 0;
    bool svp_enabled = false;
    std::optional<std::string> svp_preset;
    std::uint32_t svp_target_fps = 60;
    std::string display_mode = "fit";
};

enum class PresentationKind { ReactImage, PreparingNative, NativeVideo, WebFallback, CastReceiver };
std::string_view presentation_word(PresentationKind kind);

struct NativeVideoPresentation {
    PresentationKind kind = PresentationKind::ReactImage;
    std::int64_t item_id = 0;  // react_image
    std::uint64_t generation = 0;
    double position = 0;  // web_fallback, cast_receiver
};

enum class DesktopPlayerMode { React, Native, NativeSvp };
std::string_view player_mode_word(DesktopPlayerMode mode);

struct NativeVideoCapabilities {
    bool desktop_shell = true;
    bool native_renderer_available = false;
    bool safe_mode = true;
    DesktopPlayerMode desktop_player_mode = DesktopPlayerMode::React;
    // The native path is taken only when all four allow it.
    bool allows_native() const {
        return desktop_player_mode != DesktopPlayerMode::React && desktop_shell && native_renderer_available &&
               !safe_mode;
    }
};

struct PresentationState {
    std::optional<std::int64_t> item_id;
    NativeVideoPlayback playback;
    NativeVideoPresentation presentation;
    std::uint64_t generation = 0;
    double position = 0;
    NativeVideoCapabilities capabilities;
};

struct NativeVideoSnapshot {
    std::uint64_t generation = 0;
    PresentationKind presentation = PresentationKind::ReactImage;
    double position = 0;
    std::optional<std::int64_t> item_id;
    NativeVideoPlayback playback;
};

NativeVideoSnapshot snapshot_from_state(const PresentationState& state);
std::string snapshot_json(const NativeVideoSnapshot& snapshot);
std::string capabilities_json(const NativeVideoCapabilities& capabilities);

struct NativeVideoRuntime {
    HelperControlSender helper_control;
    std::thread helper_thread;
};

struct RuntimeOwner {
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
};

struct NativeVideoMedia {
    std::string path;
    std::uint64_t generation = 0;
    std::int64_t item_id = 0;
};

struct RecoveryTarget {
    std::string path;
    std::uint64_t generation = 0;
    std::int64_t item_id = 0;
    double position = 0;
};

struct FirstFrameTimer {
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point started;
};

// Where the runtime finds its helper and how long it waits on it.
struct RuntimeOptions {
    std::optional<std::string> resource_dir;
    std::chrono::milliseconds handshake_limit{10000};
    std::chrono::milliseconds stop_limit{2000};
};

class NativeVideoState {
public:
    NativeVideoState(bool force_copy, bool diagnostics_enabled, NativeVideoCapabilities capabilities = {},
                     RuntimeOptions options = {});
    ~NativeVideoState();
    NativeVideoState(const NativeVideoState&) = delete;
    NativeVideoState& operator=(const NativeVideoState&) = delete;

    // Serialises runtime starts, so that two callers never spawn two helpers.
    std::mutex start_lock;
    mutable std::mutex runtime_lock;
    std::optional<NativeVideoRuntime> runtime;
    mutable std::mutex runtime_owner_lock;
    std::optional<RuntimeOwner> runtime_owner;
    mutable std::mutex latency_lock;
    std::optional<FirstFrameTimer> latency;
    mutable std::mutex state_lock;
    PresentationState state;
    mutable std::mutex media_lock;
    std::optional<NativeVideoMedia> media;
    std::mutex transition;
    std::atomic<std::uint64_t> runtime_epoch{0};
    mutable std::mutex recovery_lock;
    std::optional<std::uint64_t> recovery;
    std::atomic<double> first_frame_latency_ms{0};
    mutable std::mutex capabilities_lock;
    NativeVideoCapabilities capabilities;
    std::atomic<bool> last_paused{false};
    const bool force_copy;
    const bool diagnostics_enabled;
    const RuntimeOptions options;

    std::uint64_t current_native_generation() const;
    std::optional<NativeVideoSnapshot> mark_native_video_presented(std::uint64_t generation);
    std::optional<NativeVideoSnapshot> mark_web_fallback(std::uint64_t generation);
    NativeVideoSnapshot snapshot() const;
    std::optional<RecoveryTarget> current_media_for_generation(std::uint64_t generation) const;
    void record_first_frame_latency(std::uint64_t generation);
    void set_runtime_owner(std::uint64_t epoch, std::uint64_t generation);
    std::optional<std::uint64_t> runtime_owner_generation_for_epoch(std::uint64_t epoch) const;
    std::optional<NativeVideoSnapshot> release_runtime_owner(std::uint64_t epoch);
    void clear_runtime_owner();
    std::optional<HelperControlSender> helper_command_sender() const;
    NativeVideoCapabilities read_capabilities() const;
    // Whether the native renderer is available and safe mode is on, in the capabilities the page
    // reads and in those the open command decides by alike.
    void set_native_renderer(bool available, bool safe_mode);
};

// Builds the state from the `video_playback` settings section and the environment.
bool force_copy_from(const nlohmann::json& video_playback, bool env_force_copy);
bool diagnostics_from(const nlohmann::json& video_playback);

// The helper's path: MIRROWDALE_NATIVE_VIDEO_HELPER, or the first regular file among the resource
// directory's, the executable's and the development location.
std::expected<std::string, std::string> locate_native_video_helper(const std::optional<std::string>& resource_dir);

struct RuntimeStart {
    HelperControlSender sender;
    std::uint64_t epoch = 0;
};
// Returns the running runtime's sender, or starts one and waits for its helper's start reply.
// Never called on the GUI thread.
std::expected<RuntimeStart, std::string> start_native_video_runtime(NativeVideoState& state,
                                                                    shell_logic::AppHandle& app);
void shutdown_native_video_runtime(NativeVideoRuntime runtime);
// The single path by which playback controls (the commands and the HUD) reach the helper; refuses
// open_media and close_media, which belong to the open and show-image commands.
std::expected<void, std::string> send_playback_command(NativeVideoState& state, HelperCommand command);
void retire_runtime_epoch(NativeVideoState& state, std::uint64_t epoch);
std::expected<void, std::string> restart_native_video_generation(NativeVideoState& state, shell_logic::AppHandle& app,
                                                                 std::uint64_t generation);

}  // namespace mirrowdale::native_video
