/*
 * Keeps the playback state that the GUI, the helper's threads and the web interface share, and
 * starts, stops and restarts the helper runtime. Each group of fields has its own mutex, and most
 * methods copy or change a little under one lock and release it before going on. Two numbers sort
 * out late messages: the generation belongs to the opened media, the epoch to one run of the
 * helper, and the runtime owner ties an epoch to a generation. A start launches the helper thread,
 * waits for its handshake, then launches a detached worker that reads the helper's messages; a
 * retired epoch can be followed by one restart of the same generation.
 */
#include "native_video/state.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "native_video/helper_process.hpp"
#include "native_video/log_target.hpp"
#include "native_video/runtime_worker.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#ifndef MIRROWDALE_SOURCE_ROOT
#define MIRROWDALE_SOURCE_ROOT ""
#endif

namespace mirrowdale::native_video {

namespace {

// Doubled braces are fmt's escape for literal ones. A missing item id is written as null, so the
// key is present either way.
std::string playback_json(const NativeVideoPlayback& p) {
    return fmt::format(
        "{{\"item_id\":{},\"generation\":{},\"position\":{},\"duration\":{},\"paused\":{},\"volume\":{},\"muted\":{},"
        "\"speed\":{},\"selected_audio_track\":{},\"selected_subtitle_track\":{},\"subtitle_delay\":{},"
        "\"svp_enabled\":{},\"svp_preset\":{},\"svp_target_fps\":{},\"display_mode\":{}}}",
        p.item_id ? fmt::format("{}", *p.item_id) : std::string("null"), p.generation, json_double(p.position),
        json_double(p.duration), p.paused, json_double(p.volume), p.muted, json_double(p.speed),
        json_optional_string(p.selected_audio_track), json_optional_string(p.selected_subtitle_track),
        json_double(p.subtitle_delay), p.svp_enabled, json_optional_string(p.svp_preset), p.svp_target_fps,
        json_string(p.display_mode));
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a missing
// path does not.
bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void name_thread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

}  // namespace

std::string_view presentation_word(PresentationKind kind) {
    switch (kind) {
        case PresentationKind::ReactImage:
            return "react_image";
        case PresentationKind::PreparingNative:
            return "preparing_native";
        case PresentationKind::NativeVideo:
            return "native_video";
        case PresentationKind::WebFallback:
            return "web_fallback";
        case PresentationKind::CastReceiver:
            return "cast_receiver";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is added without a word.
    return "react_image";
}

std::string_view player_mode_word(DesktopPlayerMode mode) {
    switch (mode) {
        case DesktopPlayerMode::React:
            return "react";
        case DesktopPlayerMode::Native:
            return "native";
        case DesktopPlayerMode::NativeSvp:
            return "native_svp";
    }
    return "react";
}

// Takes no lock: the caller must hold state_lock while the state is read. Which fields are live
// depends on the kind, so code that sets a presentation must fill in the ones read here.
NativeVideoSnapshot snapshot_from_state(const PresentationState& s) {
    NativeVideoSnapshot out;
    out.generation = s.presentation.generation;
    out.presentation = s.presentation.kind;
    out.playback = s.playback;
    switch (s.presentation.kind) {
        case PresentationKind::ReactImage:
            // A still image has no playback position, and its item comes from the presentation,
            // not from the player's state.
            out.position = 0;
            out.item_id = s.presentation.item_id;
            break;
        case PresentationKind::PreparingNative:
        case PresentationKind::NativeVideo:
            out.position = s.position;
            out.item_id = s.item_id;
            break;
        case PresentationKind::WebFallback:
        case PresentationKind::CastReceiver:
            // This position was fixed when the presentation changed; later updates of the live
            // position do not move it.
            out.position = s.presentation.position;
            out.item_id = s.item_id;
            break;
    }
    return out;
}

// Works on a snapshot, which is a copy, so the text can be built after state_lock has been
// released.
std::string snapshot_json(const NativeVideoSnapshot& s) {
    return fmt::format("{{\"generation\":{},\"presentation\":{},\"position\":{},\"item_id\":{},\"playback\":{}}}",
                       s.generation, json_string(presentation_word(s.presentation)), json_double(s.position),
                       s.item_id ? fmt::format("{}", *s.item_id) : std::string("null"), playback_json(s.playback));
}

std::string capabilities_json(const NativeVideoCapabilities& c) {
    return fmt::format(
        "{{\"desktop_shell\":{},\"native_renderer_available\":{},\"safe_mode\":{},\"desktop_player_mode\":{}}}",
        c.desktop_shell, c.native_renderer_available, c.safe_mode,
        json_string(player_mode_word(c.desktop_player_mode)));
}

// The capabilities are stored twice, once under capabilities_lock and once inside the state under
// state_lock; set_native_renderer has to keep the two in step.
NativeVideoState::NativeVideoState(bool force_copy_, bool diagnostics_enabled_, NativeVideoCapabilities caps,
                                   RuntimeOptions opts)
    : capabilities(caps), force_copy(force_copy_), diagnostics_enabled(diagnostics_enabled_), options(std::move(opts)) {
    state.capabilities = caps;
}

NativeVideoState::~NativeVideoState() {
    std::optional<NativeVideoRuntime> r;
    {
        std::lock_guard lock(runtime_lock);
        r = std::move(runtime);
        // Moving from an optional leaves it engaged with a moved-from value, so it is reset to
        // make the runtime read as absent.
        runtime.reset();
    }
    // Done after the lock is released, because the shutdown joins the helper thread and may take a
    // while.
    if (r) shutdown_native_video_runtime(std::move(*r));
}

std::uint64_t NativeVideoState::current_native_generation() const {
    std::lock_guard lock(state_lock);
    return state.generation;
}

// Succeeds once per preparation: the first call turns PreparingNative into NativeVideo, and a
// repeat finds the wrong kind and returns nothing. The same happens to a late first frame of an
// older generation.
std::optional<NativeVideoSnapshot> NativeVideoState::mark_native_video_presented(std::uint64_t generation) {
    std::lock_guard lock(state_lock);
    if (state.generation != generation || state.presentation.kind != PresentationKind::PreparingNative ||
        state.presentation.generation != generation)
        return std::nullopt;
    // The zero item and position are not read for this kind; snapshots take both from the live
    // state.
    state.presentation = {PresentationKind::NativeVideo, 0, generation, 0};
    return snapshot_from_state(state);
}

// Unlike the step to native video, this is allowed from any presentation, as long as the
// generation is current. The live position is copied in, so if the video stood at 12.5 seconds the
// web player is told 12.5.
std::optional<NativeVideoSnapshot> NativeVideoState::mark_web_fallback(std::uint64_t generation) {
    std::lock_guard lock(state_lock);
    if (state.generation != generation) return std::nullopt;
    state.presentation = {PresentationKind::WebFallback, 0, generation, state.position};
    return snapshot_from_state(state);
}

NativeVideoSnapshot NativeVideoState::snapshot() const {
    std::lock_guard lock(state_lock);
    return snapshot_from_state(state);
}

// The two locks are taken one after the other and never together, so the media copy may be out of
// date by the time the state is read. The generation is therefore compared with both: media of
// generation 7 with the state already at 8 gives nothing. The position returned is the live one,
// not where the media was opened.
std::optional<RecoveryTarget> NativeVideoState::current_media_for_generation(std::uint64_t generation) const {
    NativeVideoMedia copy;
    {
        std::lock_guard lock(media_lock);
        if (!media) return std::nullopt;
        copy = *media;
    }
    std::lock_guard lock(state_lock);
    if (generation != copy.generation || generation != state.generation) return std::nullopt;
    return RecoveryTarget{copy.path, copy.generation, copy.item_id, state.position};
}

// The start time is used up by the first matching frame, so later frames of that generation do not
// overwrite the figure. A frame of another generation leaves the start time in place for its own.
void NativeVideoState::record_first_frame_latency(std::uint64_t generation) {
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(latency_lock);
        if (!latency || latency->generation != generation) return;
        started = latency->started;
        latency.reset();
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    double ms = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
    first_frame_latency_ms.store(ms);
}

void NativeVideoState::set_runtime_owner(std::uint64_t epoch, std::uint64_t generation) {
    std::lock_guard lock(runtime_owner_lock);
    runtime_owner = RuntimeOwner{epoch, generation};
}

// Gives nothing for an older epoch once a newer run has been recorded as owner, so a worker that
// lags behind cannot act for its successor's generation.
std::optional<std::uint64_t> NativeVideoState::runtime_owner_generation_for_epoch(std::uint64_t epoch) const {
    std::lock_guard lock(runtime_owner_lock);
    if (!runtime_owner || runtime_owner->epoch != epoch) return std::nullopt;
    return runtime_owner->generation;
}

// Gives up the ownership even when its generation is no longer current; the fallback then applies
// only if it still is. Nothing is returned when another epoch owns the runtime or the ownership
// was released before.
std::optional<NativeVideoSnapshot> NativeVideoState::release_runtime_owner(std::uint64_t epoch) {
    std::uint64_t generation;
    {
        std::lock_guard lock(runtime_owner_lock);
        if (!runtime_owner || runtime_owner->epoch != epoch) return std::nullopt;
        generation = runtime_owner->generation;
        runtime_owner.reset();
    }
    if (generation != current_native_generation()) return std::nullopt;
    // The generation is checked again under state_lock, so media opened between the two calls is
    // not switched to the web fallback.
    return mark_web_fallback(generation);
}

void NativeVideoState::clear_runtime_owner() {
    std::lock_guard lock(runtime_owner_lock);
    runtime_owner.reset();
}

// Hands out a copy of the sender, so that sending happens without runtime_lock. The copy may
// outlive the runtime, which is why senders must still check the result of each send.
std::optional<HelperControlSender> NativeVideoState::helper_command_sender() const {
    std::lock_guard lock(runtime_lock);
    if (!runtime) return std::nullopt;
    return runtime->helper_control;
}

NativeVideoCapabilities NativeVideoState::read_capabilities() const {
    std::lock_guard lock(capabilities_lock);
    return capabilities;
}

// Changes two fields in both copies, each under its own lock, and leaves the shell flag and the
// player mode as they were.
void NativeVideoState::set_native_renderer(bool available, bool safe_mode) {
    {
        std::lock_guard lock(capabilities_lock);
        capabilities.native_renderer_available = available;
        capabilities.safe_mode = safe_mode;
    }
    std::lock_guard lock(state_lock);
    state.capabilities.native_renderer_available = available;
    state.capabilities.safe_mode = safe_mode;
}

// Either source can switch copying on, and neither can veto the other: a configured false with the
// environment flag set still gives true. A value that is not a JSON boolean, such as 1 or "true",
// is ignored.
bool force_copy_from(const nlohmann::json& section, bool env_force_copy) {
    if (section.is_object()) {
        auto it = section.find("native_video_force_copy");
        if (it != section.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return env_force_copy;
}

bool diagnostics_from(const nlohmann::json& section) {
    if (!section.is_object()) return false;
    auto it = section.find("native_video_diagnostics");
    return it != section.end() && it->is_boolean() && it->get<bool>();
}

// The order of the candidates is the order of preference: the resource directory, then the
// directory of the running program, then the source tree.
std::expected<std::string, std::string> locate_native_video_helper(const std::optional<std::string>& resource_dir) {
    if (const char* configured = std::getenv("MIRROWDALE_NATIVE_VIDEO_HELPER")) {
        // A configured path is final. If it is missing, the search stops with an error and does
        // not quietly run a different helper.
        if (regular_file(configured)) return std::string(configured);
        return std::unexpected(fmt::format("configured native video helper is missing: {}", configured));
    }
    std::vector<std::string> candidates;
    if (resource_dir) {
        candidates.push_back((std::filesystem::path(*resource_dir) / "native-video/mirrowdale-native-video").string());
        candidates.push_back((std::filesystem::path(*resource_dir) / "mirrowdale-native-video").string());
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) candidates.push_back((exe.parent_path() / "mirrowdale-native-video").string());
    if (std::string_view(MIRROWDALE_SOURCE_ROOT).size() > 0)
        candidates.push_back(
            (std::filesystem::path(MIRROWDALE_SOURCE_ROOT) / "../native-video/build/mirrowdale-native-video").string());
    for (const auto& c : candidates)
        if (regular_file(c)) return c;
    return std::unexpected(std::string("native video helper executable was not found"));
}

// Returns the running runtime when there is one, otherwise brings up a new one. The result carries
// a sender and the epoch, which the caller needs to record the owner. On failure nothing is
// stored, and a helper thread that had started is joined first.
std::expected<RuntimeStart, std::string> start_native_video_runtime(NativeVideoState& state,
                                                                    shell_logic::AppHandle& app) {
    // The handshake can take as long as the helper does: it never runs on the GUI thread, and
    // it waits under a lock of its own so that the runtime lock (which the HUD controls need for
    // every command) is held only to look the runtime up and to store it.
    if (app.is_gui_thread()) return std::unexpected(std::string("native video runtime cannot start on the GUI thread"));
    // A second caller waits here until the first has finished, then finds the stored runtime below
    // and does not launch another helper.
    std::lock_guard serial(state.start_lock);
    {
        std::lock_guard lock(state.runtime_lock);
        if (state.runtime) return RuntimeStart{state.runtime->helper_control, state.runtime_epoch.load()};
    }
    TRY(path, locate_native_video_helper(state.options.resource_dir));
    // Three channels: control carries commands to the helper, inbox carries its messages to the
    // worker, and reply carries the outcome of the handshake back to this function.
    auto [control_tx, control_rx] = Channel<HelperControl>::make();
    auto [inbox_tx, inbox_rx] = Channel<RuntimeMessage>::make();
    auto [reply_tx, reply_rx] = Channel<Reply>::make();
    HelperLaunch launch{path, state.force_copy, state.options.handshake_limit, state.options.stop_limit};
    std::thread helper;
    try {
        // The reply sender is moved into the thread, so it goes away with it; a helper that ends
        // without answering is then seen as an empty receive and not waited for forever.
        helper = std::thread([reply = std::move(reply_tx), controls = std::move(control_rx),
                              inbox = std::move(inbox_tx), launch]() mutable {
            run_native_video_helper(std::move(reply), std::move(controls), std::move(inbox), launch);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("failed to start native video runtime: {}", e.what()));
    }
    name_thread(helper, "native-video-run");
    auto reply = reply_rx.recv();
    if (!reply || !*reply) {
        // A std::thread destroyed while joinable terminates the program, so the helper is joined
        // on each failing path.
        helper.join();
        if (!reply) return std::unexpected(std::string("native video runtime worker exited during startup"));
        return std::unexpected(reply->error());
    }
    NativeVideoRuntime record{control_tx, std::move(helper)};
    // fetch_add returns the old value: with the counter at 4, it becomes 5 and this run is epoch
    // 5. It is raised after the handshake, so a failed handshake uses up no epoch.
    const std::uint64_t epoch = state.runtime_epoch.fetch_add(1) + 1;
    std::thread worker;
    try {
        worker = std::thread([&app, control = control_tx, inbox = std::move(inbox_rx), epoch]() mutable {
            run_native_video_runtime(app, std::move(control), std::move(inbox), epoch);
        });
    } catch (const std::system_error& e) {
        // The record keeps a sender of its own, which the shutdown uses to send its command before
        // joining.
        control_tx.reset();
        shutdown_native_video_runtime(std::move(record));
        return std::unexpected(fmt::format("failed to start native video notification pump: {}", e.what()));
    }
    name_thread(worker, "native-video-not");
    // No one joins the worker, and it holds the app by reference, so the app must outlive it.
    worker.detach();
    std::lock_guard lock(state.runtime_lock);
    state.runtime = std::move(record);
    return RuntimeStart{std::move(control_tx), epoch};
}

// Takes over the record, so the caller must have moved it out of the state. The send result is
// ignored because the helper may already be gone, in which case the join just collects the thread.
// It must not run on the helper thread, which cannot join itself.
void shutdown_native_video_runtime(NativeVideoRuntime runtime) {
    (void)send_helper_command(runtime.helper_control, Shutdown{});
    if (runtime.helper_thread.joinable()) runtime.helper_thread.join();
    runtime.helper_control.reset();
}

// Opening and closing media also change generation and owner records, which this path does not
// touch, so they are refused. A failed send gets the same message as an absent runtime, since to
// the caller they are the same.
std::expected<void, std::string> send_playback_command(NativeVideoState& state, HelperCommand command) {
    if (command.type == "open_media" || command.type == "close_media")
        return std::unexpected(std::string("media lifecycle commands must use the coordinator"));
    auto sender = state.helper_command_sender();
    if (!sender) return std::unexpected(std::string("native video runtime is not running"));
    if (!send_helper_command(*sender, std::move(command)))
        return std::unexpected(std::string("native video runtime is not running"));
    return {};
}

// Called with the epoch that ended. If 5 is already running, a late call for 4 does nothing, and a
// repeated call finds no runtime to stop.
void retire_runtime_epoch(NativeVideoState& state, std::uint64_t epoch) {
    if (state.runtime_epoch.load() != epoch) return;
    std::optional<NativeVideoRuntime> r;
    {
        std::lock_guard lock(state.runtime_lock);
        if (!state.runtime) return;
        r = std::move(state.runtime);
        state.runtime.reset();
    }
    // The stop sequence may take two seconds; nobody waits for the runtime lock meanwhile.
    shutdown_native_video_runtime(std::move(*r));
}

// Reopens the current media in a new helper at the live position. It returns an error if the
// generation has been replaced, was restarted before, or the helper cannot be started or reached.
std::expected<void, std::string> restart_native_video_generation(NativeVideoState& state, shell_logic::AppHandle& app,
                                                                 std::uint64_t generation) {
    auto target = state.current_media_for_generation(generation);
    if (!target) return std::unexpected(std::string("native recovery generation is no longer active"));
    {
        std::lock_guard lock(state.recovery_lock);
        if (state.recovery == generation)
            return std::unexpected(std::string("native helper restart was already attempted"));
        // Recorded before the attempt, so a start that fails also counts and a crashing helper
        // cannot cause an endless series of restarts. Another generation gets its own attempt.
        state.recovery = generation;
    }
    // A video that was paused when the helper ended comes back paused.
    const bool autoplay = !state.last_paused.load();
    util::log::info(kLogTarget, "[NativeVideo] restarting generation {} at position={:.3f} autoplay={}", generation,
                    target->position, autoplay);
    TRY(started, start_native_video_runtime(state, app));
    if (!send_helper_command(started.sender, HelperCommand::open_media(target->generation, target->item_id,
                                                                       target->path, target->position, autoplay)))
        return std::unexpected(std::string("native video runtime is not running"));
    // The generation stays the same but the epoch is new, so the owner is recorded again; without
    // this, lookups by the new epoch would find no generation.
    state.set_runtime_owner(started.epoch, generation);
    return {};
}

}  // namespace mirrowdale::native_video
