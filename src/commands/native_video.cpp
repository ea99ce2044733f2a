/*
 * Moves the shared player state from one media item to the next and forwards playback and
 * placement requests. Opening a video and showing an image both hold the transition lock, take the
 * next generation under the state lock and answer a snapshot of that moment. Later calls name a
 * generation, so a report about an older item can be told from one about the current item. Work on
 * the native viewport goes to the GUI thread through run_gui_job, which waits for the result, or
 * post_hide, which does not. Pause, mute, volume, speed and interpolation only check their
 * arguments and go on to the helper.
 */
#include "commands/native_video.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "native_video/surface_platform.hpp"
#include "native_video/webview_events.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

namespace nv = native_video;

namespace {

constexpr std::string_view kNativeVideoLogTarget = "mirrowdale_lib::native_video::commands";

// Turns text from the native_video JSON writers back into a value, keeping its key order. parse
// throws on malformed text, so pass only what those writers produce.
Outcome json_text(const std::string& text) { return nlohmann::ordered_json::parse(text); }

// An empty optional becomes a JSON null, which the web interface receives as a successful answer
// and not as an error.
Outcome snapshot_or_null(const std::optional<nv::NativeVideoSnapshot>& s) {
    if (!s) return nlohmann::ordered_json(nullptr);
    return json_text(nv::snapshot_json(*s));
}

// Runs `job` on the GUI thread and waits for its reply at most two seconds; the texts name the
// command's own hand-over and no-reply failures.
template <class Job>
nv::Reply run_gui_job(AppHandle& app, std::string_view handover_text, std::string_view no_reply_text, Job job) {
    // On the GUI thread the job runs at once: posting it and then waiting would block the very
    // thread that has to run it, until the wait times out.
    if (app.is_gui_thread()) return job();
    auto [tx, rx] = nv::Channel<nv::Reply>::make();
    // The job may run after the wait below has given up, so it owns the sender and the work
    // instead of borrowing them from this frame.
    bool posted = app.post_to_gui([tx = std::move(tx), job = std::move(job)]() mutable {
        nv::send_reply(tx, job());
        tx.reset();
    });
    // The text is a parameter and not a compile-time constant, hence fmt::runtime. It must hold
    // one {} placeholder for the reason.
    if (!posted) return std::unexpected(fmt::format(fmt::runtime(handover_text), "the GUI loop has ended"));
    // Two failures stay apart here: no reply in time gets the caller's own text, while a reply
    // that is itself an error passes through unchanged.
    auto waited = nv::recv_reply_timeout_2s(rx);
    if (!waited.replied) return std::unexpected(fmt::format(fmt::runtime(no_reply_text), waited.no_reply));
    return waited.reply;
}

// The result can be null, and the callers differ: an open falls back to the web player, post_hide
// and the display mode skip the work, and the viewport commands answer an error.
std::shared_ptr<nv::SurfacePlatform> platform_of(AppHandle& app) { return app.states().get<nv::SurfacePlatform>(); }

// Posts the hide without waiting, so a caller that holds the transition lock is not held up. The
// captured shared_ptr keeps the platform alive until the job has run.
void post_hide(AppHandle& app) {
    auto platform = platform_of(app);
    if (!platform) return;
    (void)app.post_to_gui([platform] { platform->hide_native_viewport(); });
}

// Call with state_lock held. The playback record is replaced as a whole, so whatever the previous
// item left in it, the display mode included, returns to its default. The presentation is left for
// the caller to set.
void reset_for_transition(nv::PresentationState& s, std::int64_t item, std::uint64_t g, double position) {
    s.generation = g;
    s.item_id = item;
    s.position = position;
    nv::NativeVideoPlayback p;
    p.item_id = item;
    p.generation = g;
    p.position = position;
    s.playback = p;
}

// Stops at the largest value instead of wrapping to 0, so a newer generation never compares lower
// than an older one: 7 gives 8, the maximum stays as it is.
std::uint64_t next_generation(std::uint64_t g) { return g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1; }

Read<std::string> read_display_mode(const nlohmann::json& v) { return read_word(v, {"fit", "fill", "original"}); }
// Keep these words in step with mode_of, which maps a word it does not know to React.
Read<std::string> read_player_mode(const nlohmann::json& v) { return read_word(v, {"react", "native", "native_svp"}); }

struct ViewportRequest {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
};

// Accepts two shapes: an array in the fixed order x, y, width, height, visible, such as [10, 20,
// 640, 360, true], or an object with members of those names. An array must have exactly five
// elements.
Read<ViewportRequest> read_viewport_request(const nlohmann::json& v) {
    ViewportRequest r;
    if (v.is_array()) {
        if (v.size() != 5)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct NativeViewportRequest with 5 elements", v.size()));
        auto x = read_i32(v[0]), y = read_i32(v[1]), w = read_i32(v[2]), h = read_i32(v[3]);
        auto vis = read_bool(v[4]);
        // All elements are read before the check, but the first bad one in order gives the error:
        // [10, "a", 640, "b", true] reports "a".
        for (auto* e : {&x, &y, &w, &h})
            if (!*e) return std::unexpected(e->error());
        if (!vis) return std::unexpected(vis.error());
        return ViewportRequest{*x, *y, *w, *h, *vis};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct NativeViewportRequest"));
    TRY(x, read_field<std::int32_t>(v, "x"));
    TRY(y, read_field<std::int32_t>(v, "y"));
    TRY(w, read_field<std::int32_t>(v, "width"));
    TRY(h, read_field<std::int32_t>(v, "height"));
    TRY(vis, read_field<bool>(v, "visible"));
    return ViewportRequest{x, y, w, h, vis};
}

// "react" has no test of its own and takes the last return. read_player_mode runs first, so other
// words are not expected here.
nv::DesktopPlayerMode mode_of(const std::string& word) {
    if (word == "native") return nv::DesktopPlayerMode::Native;
    if (word == "native_svp") return nv::DesktopPlayerMode::NativeSvp;
    return nv::DesktopPlayerMode::React;
}

// Advances the state first and then tries the native steps in order: attach the viewport, check
// the path, start the helper, send the open. A step that fails puts this generation on the web
// player and answers an error, except when a newer selection has taken over.
Outcome open_native(Call& call, nv::NativeVideoState& state) {
    TRY(item, call.arg<std::int64_t>("itemId"));
    TRY(path, call.arg<std::string>("path"));
    TRY(resume, call.arg<double>("resumePosition"));
    AppHandle& app = call.handle();

    // Held until the return, so opens and image switches run one after another, including the
    // waits for the GUI thread and the helper.
    std::lock_guard transition(state.transition);
    std::uint64_t g;
    nv::NativeVideoSnapshot snapshot;
    {
        std::lock_guard lock(state.state_lock);
        auto& s = state.state;
        g = next_generation(s.generation);
        // A resume position that is NaN, infinite, zero or negative starts at the beginning: 12.5
        // stays 12.5, -3 becomes 0.
        const double position = std::isfinite(resume) && resume > 0 ? resume : 0.0;
        reset_for_transition(s, item, g, position);
        if (s.capabilities.allows_native())
            s.presentation = {nv::PresentationKind::PreparingNative, 0, g, 0};
        else
            s.presentation = {nv::PresentationKind::WebFallback, 0, g, position};
        // Taken under the same lock as the change, so the answer describes this transition even if
        // the state moves on afterwards.
        snapshot = nv::snapshot_from_state(s);
    }
    // When native playback is not allowed, the web player is a normal answer and not an error. The
    // viewport, the helper and the latency timer stay untouched.
    if (snapshot.presentation == nv::PresentationKind::WebFallback) return json_text(nv::snapshot_json(snapshot));

    {
        // The clock starts before the viewport is attached and the helper started, so the
        // first-frame latency includes both. The stored result of the previous video is cleared
        // with it.
        std::lock_guard lock(state.latency_lock);
        state.latency = nv::FirstFrameTimer{g, std::chrono::steady_clock::now()};
    }
    state.first_frame_latency_ms.store(0);
    // Marks generation g as played by the web player and turns the text into the command's error,
    // so the state and the answer agree that native playback did not start.
    auto fall_back = [&](std::string text) -> Outcome {
        (void)state.mark_web_fallback(g);
        return std::unexpected(std::move(text));
    };
    if (path.empty()) return fall_back("native video path is empty");
    auto platform = platform_of(app);
    if (!platform) return fall_back("main WebView window is unavailable");
    auto attached = run_gui_job(app, "failed to access native WebView: {}", "native viewport attachment timed out: {}",
                                [platform, &app] { return platform->build_overlay(app); });
    if (!attached) return fall_back(fmt::format("native viewport attach failed: {}", attached.error()));
    std::error_code ec;
    // Resolves symbolic links and relative parts, and fails for a path that does not exist. The
    // error_code overload reports that without throwing.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fall_back(fmt::format("native video path is unavailable: {}", ec.message()));
    // Refuses folders, pipes and devices, which can exist under a valid path but are not video
    // files.
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fall_back("native video path is not a regular file");
    auto started = nv::start_native_video_runtime(state, app);
    if (!started) return fall_back(started.error());
    // The generation is compared again after the helper start. If it has changed, the state
    // belongs to another item, so this returns without fall_back and leaves that item's
    // presentation alone.
    if (state.current_native_generation() != g)
        return std::unexpected(std::string("native video open was superseded by a newer selection"));
    post_hide(app);
    // Recorded before the command goes out, so the owner is in place by the time the helper acts
    // on it. A failed send takes it back below.
    state.set_runtime_owner(started->epoch, g);
    // Bytes that are not UTF-8 reach the helper as U+FFFD through the JSON writer.
    const std::string text = canonical.string();
    // Sends the position from the snapshot, which has been through the check above, and not the
    // raw argument.
    if (!nv::send_helper_command(started->sender,
                                 nv::HelperCommand::open_media(g, item, text, snapshot.position, true))) {
        state.clear_runtime_owner();
        return fall_back("native video runtime is not running");
    }
    {
        // The media record is written, and the recovery state cleared, only after the open command
        // has been sent.
        std::lock_guard lock(state.media_lock);
        state.media = nv::NativeVideoMedia{text, g, item};
    }
    {
        std::lock_guard lock(state.recovery_lock);
        state.recovery.reset();
    }
    // This is still the snapshot from the start of the open, so it shows the preparing state and
    // not what the helper has done since.
    return json_text(nv::snapshot_json(snapshot));
}

// Makes a still image the current item, which the web side draws, and detaches the native player
// from whatever it was showing.
Outcome show_image(Call& call, nv::NativeVideoState& state) {
    TRY(item, call.arg<std::int64_t>("itemId"));
    std::lock_guard transition(state.transition);
    // Read before the state moves on, because the helper knows its media by the old generation:
    // going from 4 to 5, the close must name 4.
    const std::uint64_t previous = state.current_native_generation();
    nv::NativeVideoSnapshot snapshot;
    {
        std::lock_guard lock(state.state_lock);
        auto& s = state.state;
        const std::uint64_t g = next_generation(s.generation);
        reset_for_transition(s, item, g, 0);
        s.presentation = {nv::PresentationKind::ReactImage, item, g, 0};
        snapshot = nv::snapshot_from_state(s);
    }
    {
        std::lock_guard lock(state.media_lock);
        state.media.reset();
    }
    state.clear_runtime_owner();
    // Without a running helper there is nothing to close. A failed send is ignored too, since the
    // image is shown either way.
    if (auto sender = state.helper_command_sender())
        (void)nv::send_helper_command(*sender, nv::HelperCommand::close_media(previous));
    post_hide(call.handle());
    return json_text(nv::snapshot_json(snapshot));
}

// Wraps a body so that it receives the shared state, which is looked up on each call and therefore
// need not exist when the table is filled. With on_runtime the command becomes a task instead of a
// synchronous one.
template <class F>
void add_state_command(CommandTable& table, std::string name, F body, bool on_runtime = false) {
    SyncBody wrapped = [body](Call& call) -> Outcome {
        TRY(state, call.state<nv::NativeVideoState>("state"));
        return body(call, *state);
    };
    if (on_runtime)
        table.add_task(std::move(name), std::move(wrapped));
    else
        table.add_sync(std::move(name), std::move(wrapped));
}

// Common end of the helper commands: null once the command was accepted, otherwise the error text
// as it came.
Outcome playback(nv::NativeVideoState& state, nv::HelperCommand command) {
    TRY_OK(send_playback_command(state, std::move(command)));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_native_video_commands(CommandTable& table) {
    add_state_command(table, "native_video_capabilities", [](Call&, nv::NativeVideoState& state) -> Outcome {
        // One reading serves both the log line and the answer, so the two cannot differ.
        auto c = state.read_capabilities();
        util::log::info(kNativeVideoLogTarget, "[NativeVideo] capabilities desktop={} available={} safe_mode={}",
                        c.desktop_shell, c.native_renderer_available, c.safe_mode);
        return json_text(nv::capabilities_json(c));
    });
    // The open may start the helper and wait for its handshake: it runs on the async runtime,
    // never on the GUI thread.
    add_state_command(table, "native_video_open", open_native, true);
    add_state_command(table, "native_video_show_image", show_image);
    add_state_command(table, "native_video_first_frame", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(g, call.arg<std::uint64_t>("generation"));
        return snapshot_or_null(state.mark_native_video_presented(g));
    });
    add_state_command(table, "native_video_renderer_failed", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(g, call.arg<std::uint64_t>("generation"));
        return snapshot_or_null(state.mark_web_fallback(g));
    });
    add_state_command(table, "native_video_release_viewport", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(g, call.arg<std::uint64_t>("generation"));
        // A late release for an older item answers false and leaves the viewport alone; otherwise
        // closing video 4 could take the viewport from video 5.
        if (g != state.current_native_generation()) return nlohmann::ordered_json(false);
        auto platform = platform_of(call.handle());
        TRY_OK(run_gui_job(call.handle(), "failed to schedule native viewport release: {}",
                           "native viewport release timed out: {}", [platform]() -> nv::Reply {
                               if (!platform) return std::unexpected(std::string("native viewport is not attached"));
                               return platform->release_viewport();
                           }));
        return nlohmann::ordered_json(true);
    });
    add_state_command(table, "native_video_set_interpolation", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(engine, call.arg<std::string>("engine"));
        TRY(preset, call.optional_arg<std::string>("preset"));
        TRY(fps, call.arg<std::uint32_t>("targetFps"));
        if (engine != "off" && engine != "svp")
            return std::unexpected(fmt::format("unsupported native interpolation engine: {}", engine));
        // Both ends are allowed: 24 and 240 pass, 23 and 241 are refused. The range applies with
        // the engine "off" as well.
        if (fps < 24 || fps > 240)
            return std::unexpected(std::string("native interpolation target FPS must be between 24 and 240"));
        util::log::info(kNativeVideoLogTarget, "[NativeVideo] interpolation request engine={} preset={} target_fps={}",
                        engine, preset ? fmt::format("Some(\"{}\")", *preset) : std::string("None"), fps);
        return playback(state, nv::HelperCommand::set_interpolation(engine, preset, fps));
    });
    add_state_command(table, "native_video_set_paused", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(v, call.arg<bool>("paused"));
        return playback(state, nv::HelperCommand::set_paused(v));
    });
    add_state_command(table, "native_video_set_muted", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(v, call.arg<bool>("muted"));
        return playback(state, nv::HelperCommand::set_muted(v));
    });
    add_state_command(table, "native_video_set_volume", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(v, call.arg<double>("volume"));
        // Must come before the clamp: NaN compares false with both bounds, so clamping could not
        // bring it into range. Finite values outside are adjusted and not refused, so 1.5 becomes
        // 1.0.
        if (!std::isfinite(v)) return std::unexpected(std::string("native video volume must be finite"));
        return playback(state, nv::HelperCommand::set_volume(std::clamp(v, 0.0, 1.0)));
    });
    add_state_command(table, "native_video_set_speed", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(v, call.arg<double>("speed"));
        // As with the volume, only non-finite values are refused: 3 becomes 2.0 and 0.1 becomes
        // 0.5.
        if (!std::isfinite(v)) return std::unexpected(std::string("native video speed must be finite"));
        return playback(state, nv::HelperCommand::set_speed(std::clamp(v, 0.5, 2.0)));
    });
    // Registered directly on the table because placing the viewport does not need the
    // NativeVideoState.
    table.add_sync("native_video_set_viewport", [](Call& call) -> Outcome {
        TRY(r, call.arg_with<ViewportRequest>("request", read_viewport_request));
        auto platform = platform_of(call.handle());
        auto req = r;
        TRY_OK(run_gui_job(call.handle(), "failed to schedule native viewport update: {}",
                           "native viewport update timed out: {}", [platform, req]() -> nv::Reply {
                               if (!platform) return std::unexpected(std::string("native viewport is not attached"));
                               return platform->update_native_viewport(req.x, req.y, req.width, req.height,
                                                                       req.visible);
                           }));
        return nlohmann::ordered_json(nullptr);
    });
    add_state_command(table, "native_video_set_display_mode", [](Call& call, nv::NativeVideoState& state) -> Outcome {
        TRY(mode, call.arg_with<std::string>("mode", read_display_mode));
        {
            // The mode is stored before the GUI work, so it stays recorded when there is no
            // platform or the update times out. The lock is released before the wait for the GUI
            // thread.
            std::lock_guard lock(state.state_lock);
            state.state.playback.display_mode = mode;
        }
        auto platform = platform_of(call.handle());
        auto m = mode;
        TRY_OK(run_gui_job(call.handle(), "failed to schedule native display-mode update: {}",
                           "native display-mode update timed out: {}", [platform, m]() -> nv::Reply {
                               if (platform) platform->apply_display_mode(m);
                               return {};
                           }));
        return nlohmann::ordered_json(nullptr);
    });
    add_state_command(table, "native_video_set_desktop_player_mode",
                      [](Call& call, nv::NativeVideoState& state) -> Outcome {
                          TRY(mode, call.arg_with<std::string>("mode", read_player_mode));
                          {
                              // The capabilities exist twice and both copies must change:
                              // open_native decides by the one inside the state. The locks are
                              // taken one after the other, never nested. The current presentation
                              // stays as it is; the new mode counts from the next open.
                              std::lock_guard lock(state.capabilities_lock);
                              state.capabilities.desktop_player_mode = mode_of(mode);
                          }
                          {
                              std::lock_guard lock(state.state_lock);
                              state.state.capabilities.desktop_player_mode = mode_of(mode);
                          }
                          return json_text(nv::capabilities_json(state.read_capabilities()));
                      });
}

}  // namespace mirrowdale::shell_logic
