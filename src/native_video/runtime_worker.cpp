/*
 * Runs the message loop for one helper runtime until its inbox closes or the runtime ends.
 * Playback events update shared state, and events are emitted to the app and shown through jobs
 * posted to the GUI. Surface packets of a stale generation are dropped; frames from registered
 * DMABUF surfaces are consumed here, and others go to a GTK job. When the helper exits or fails,
 * one restart of the owning generation is tried before the end is reported. Process-wide
 * presentation counters are merged into diagnostics events on the way.
 */
#include "native_video/runtime_worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "native_video/log_target.hpp"
#include "native_video/state.hpp"
#include "native_video/surface_platform.hpp"
#include "native_video/surface_registry.hpp"
#include "native_video/webview_events.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video {

std::atomic<bool> native_overlay_active{false};
ShmPresentationCounters shm_presentation_counters;
DmabufPresentationCounters dmabuf_presentation_counters;

namespace {

std::atomic<int> workers_running{0};

// Compares against the room left above b, so the test itself can't wrap. With a two below the
// maximum and b 5, the result is the maximum instead of 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// NaN and both infinities become 0 along with negative values, so on_playback stores only finite
// positions and durations.
double positive_or_zero(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

// Serves a single epoch. handle sets state_ and platform_ before calling the private methods,
// which use state_ without a null check, so it must stay their entry point.
class Worker {
public:
    Worker(shell_logic::AppHandle& app, HelperControlSender control, std::uint64_t epoch)
        : app_(app), control_(std::move(control)), epoch_(epoch) {}

    // False once the runtime is over.
    bool handle(RuntimeMessage message) {
        // Fetched again for each message. Without the state the message is dropped and the loop
        // goes on; a missing platform_ only costs the GUI side.
        state_ = app_.states().get<NativeVideoState>();
        if (!state_) return true;
        platform_ = app_.states().get<SurfacePlatform>();
        if (auto* e = std::get_if<HelperEventMessage>(&message)) {
            on_event(std::move(e->event));
            return true;
        }
        if (auto* p = std::get_if<SurfacePacket>(&message)) {
            on_packet(std::move(*p));
            return true;
        }
        // A clean exit takes the same recovery path as a failure; the flag only changes what is
        // logged and reported.
        if (auto* exited = std::get_if<HelperExited>(&message)) {
            util::log::warn(kLogTarget, "[NativeVideo] helper runtime epoch {} exited success={}", epoch_, exited->clean);
            on_end("helper_exit", [&] { emit_native_video_runtime_exited(app_, exited->clean); });
            return false;
        }
        const auto& failed = std::get<HelperFailed>(message);
        util::log::warn(kLogTarget, "[NativeVideo] helper runtime epoch {} error before recovery: {}", epoch_,
                        failed.message);
        on_end("runtime_error", [&] { emit_native_video_runtime_error(app_, failed.message); });
        return false;
    }

private:
    // The job may run after this method has returned, so it holds its own reference to the
    // platform and callers capture copies of event data. They capture the app by raw pointer, so
    // it must outlive queued jobs. With no platform, or if the post fails, the update is dropped.
    template <class F>
    void gui(F job) {
        if (!platform_) return;
        (void)app_.post_to_gui([platform = platform_, job = std::move(job)]() mutable { job(*platform); });
    }

    void on_event(NativeVideoEvent event) {
        // Merged in place before anything else reads the event, so the log line, GUI label and
        // forwarded event below carry the same numbers.
        if (event.kind == EventKind::Diagnostics)
            merge_diagnostics(event, shm_presentation_counters, dmabuf_presentation_counters);
        // An event without a generation passes this check and is handled as generation 0 below.
        if (auto g = event.generation(); g && *g != state_->current_native_generation()) {
            util::log::debug(kLogTarget, "[NativeVideo] discarded stale control event: {}", debug_form(event));
            return;
        }
        auto* app = &app_;
        const std::uint64_t generation = event.generation().value_or(0);
        switch (event.kind) {
            case EventKind::CapabilitiesChanged: {
                auto engines = std::get<std::vector<std::string>>(*event.field("interpolation_engines"));
                auto svp = event.string("svp_status");
                gui([engines, svp](SurfacePlatform& p) mutable { p.update_interpolation_combo(engines, svp); });
                break;
            }
            case EventKind::FirstFrameReady:
                state_->record_first_frame_latency(generation);
                if (auto snap = state_->mark_native_video_presented(generation)) {
                    util::log::info(kLogTarget, "[NativeVideo] helper first frame ready for generation {}", generation);
                    emit_native_video_snapshot(app_, *snap);
                }
                break;
            case EventKind::PlaybackState:
                on_playback(event);
                break;
            case EventKind::PlaybackEnded:
                on_ended(generation);
                break;
            case EventKind::TrackList: {
                auto audio = std::get<std::vector<TrackInfo>>(*event.field("audio"));
                auto subs = std::get<std::vector<TrackInfo>>(*event.field("subtitles"));
                gui([app, generation, audio, subs](SurfacePlatform& p) {
                    p.update_track_choosers(*app, generation, audio, subs);
                });
                break;
            }
            case EventKind::SubtitleTrackAdded: {
                auto track = std::get<TrackInfo>(*event.field("track"));
                gui([app, generation, track](SurfacePlatform& p) {
                    p.add_subtitle_track_choice(*app, generation, track);
                });
                break;
            }
            case EventKind::SubtitleText: {
                auto lines = std::get<std::vector<std::string>>(*event.field("lines"));
                gui([app, generation, lines](SurfacePlatform& p) { p.show_subtitle_lines(*app, generation, lines); });
                break;
            }
            case EventKind::Diagnostics: {
                util::log::info(kLogTarget, "{}", diagnostics_line(event));
                const double latency = state_->first_frame_latency_ms.load();
                // Zero stands for no measurement, so the label gets an empty value rather than 0
                // ms.
                std::optional<double> first = latency != 0 ? std::optional<double>(latency) : std::nullopt;
                const bool enabled = state_->diagnostics_enabled;
                gui([app, event, first, enabled](SurfacePlatform& p) {
                    p.update_gpu_path_label(*app, event, first, enabled);
                });
                break;
            }
            case EventKind::RecoverableError: {
                auto message = event.string("message").value_or("");
                gui([message](SurfacePlatform& p) { p.update_status_labels(message, false); });
                break;
            }
            case EventKind::FatalError: {
                // Only the status label changes here: recovery waits for the exit or failure
                // message, which ends the worker.
                auto message = event.string("message").value_or("");
                util::log::warn(kLogTarget, "[NativeVideo] helper reported a fatal error before exit: {}", message);
                gui([message](SurfacePlatform& p) { p.update_status_labels(message, true); });
                break;
            }
            default:
                break;
        }
        // Every event that passed the stale check reaches this line, including kinds with no case
        // above.
        emit_native_video_event(app_, event);
    }

    void on_playback(const NativeVideoEvent& e) {
        {
            std::lock_guard lock(state_->state_lock);
            auto& s = state_->state;
            // Compared again under the lock, as the generation may have changed since on_event
            // checked it. A mismatch leaves the stored state alone, but the snapshot and HUD
            // update below still follow.
            if (e.generation() == s.generation) {
                const double position = positive_or_zero(e.f64("position").value_or(0));
                s.position = position;
                s.playback.position = position;
                s.playback.duration = positive_or_zero(e.f64("duration").value_or(0));
                s.playback.paused = e.boolean("paused").value_or(false);
                s.playback.muted = e.boolean("muted").value_or(false);
                s.playback.volume = std::clamp(e.f64("volume").value_or(1.0), 0.0, 1.0);
                const double speed = e.f64("speed").value_or(1.0);
                // std::clamp would let NaN through, so non-finite speeds become 1.0 first.
                // Otherwise 8.0 is stored as 4.0 and 0.1 as 0.25.
                s.playback.speed = std::isfinite(speed) ? std::clamp(speed, 0.25, 4.0) : 1.0;
                s.playback.selected_audio_track = e.string("selected_audio_track");
                s.playback.selected_subtitle_track = e.string("selected_subtitle_track");
                s.playback.subtitle_delay = std::clamp(e.f64("subtitle_delay").value_or(0), -30.0, 30.0);
                s.playback.svp_enabled = e.string("interpolation_engine") == "svp";
                s.playback.svp_preset = e.string("interpolation_preset");
                // Clamped in 64 bits before narrowing: 4,294,967,356 would shrink to 60 if cast
                // first, but is stored as 240. A missing value gives 60.
                s.playback.svp_target_fps = static_cast<std::uint32_t>(
                    std::clamp<std::uint64_t>(e.u64("interpolation_target_fps").value_or(60), 24, 240));
            }
        }
        emit_native_video_snapshot(app_, state_->snapshot());
        state_->last_paused.store(e.boolean("paused").value_or(false));
        auto* app = &app_;
        gui([app, e](SurfacePlatform& p) { p.update_native_hud(*app, e); });
    }

    void on_ended(std::uint64_t generation) {
        // Any value switches looping on, even an empty one, as only presence is tested.
        if (std::getenv("MIRROWDALE_NATIVE_RUNTIME_SPIKE_LOOP") == nullptr) return;
        if (generation != state_->current_native_generation()) return;
        util::log::info(kLogTarget, "[NativeVideo] managed runtime spike looping generation {}", generation);
        // The seek goes first so playback resumes from the start. If it can't be sent, the unpause
        // is skipped and a single error is emitted.
        if (!send_helper_command(control_, HelperCommand::seek(0.0)) ||
            !send_helper_command(control_, HelperCommand::set_paused(false)))
            emit_native_video_runtime_error(app_, "native video runtime is not running");
    }

    void on_packet(SurfacePacket packet) {
        const std::uint64_t generation = message_generation(packet.message);
        std::optional<SurfaceFrameRelease> release;
        // Copied out before the packet is moved, so later paths can still return the frame. Only
        // FrameReady sets it.
        if (const auto* f = std::get_if<FrameReady>(&packet.message))
            release = SurfaceFrameRelease{f->frame.generation, f->frame.buffer_id, f->frame.sequence};
        if (generation != state_->current_native_generation()) {
            // A stale frame is still released to the helper; other stale messages are dropped
            // without a reply.
            if (release) (void)send_helper_command(control_, ReleaseSurface{*release});
            return;
        }
        if (const auto* c = std::get_if<SurfaceCreated>(&packet.message)) {
            if (c->descriptor.handle_kind == SurfaceHandleKind::DmaBuf) {
                // Only DMABUF surfaces enter the registry, and they stop here without a GUI job.
                // Their later frames are recognised by the holds test below.
                if (auto r = registry_.register_surface(packet.message, std::move(packet.fds)); !r)
                    emit_native_video_runtime_error(app_, r.error());
                return;
            }
            if (auto valid = validate_surface_descriptor(c->descriptor, packet.fds.size()); !valid) {
                emit_native_video_runtime_error(app_, valid.error());
                return;
            }
            // Forgets the DMABUF buffers, so frames after this surface miss the holds test and
            // take the GTK path.
            registry_.clear();
            util::log::info(kLogTarget, "[NativeVideo] registering SHM surface buffer={} fourcc={:#x} planes={}",
                            c->descriptor.buffer_id, c->descriptor.fourcc, c->descriptor.planes.size());
        } else if (release && registry_.holds(release->generation, release->buffer_id)) {
            consume_dmabuf_frame(registry_, packet.message, std::move(packet.fds),
                                 DmabufImport{&app_, state_.get(), std::chrono::milliseconds(2000)}, control_);
            return;
        }
        to_gui(generation, release, std::move(packet));
    }

    void to_gui(std::uint64_t generation, std::optional<SurfaceFrameRelease> release, SurfacePacket packet) {
        // The closure shares this job and moves its contents out when run, so it must run at most
        // once. release is a separate copy, which lets the failure path name the frame after the
        // packet has moved.
        auto job =
            std::make_shared<GtkSurfaceJob>(GtkSurfaceJob{generation, release, std::move(packet), &app_, control_});
        auto platform = platform_;
        bool posted = false;
        if (platform) posted = app_.post_to_gui([platform, job] { platform->run_gtk_surface_job(std::move(*job)); });
        if (posted) return;
        // Without a GTK side there is nothing to draw into: the frame goes straight back.
        const std::string why = platform ? "the GUI loop has ended" : "no native surface is available";
        util::log::error(kLogTarget, "[NativeVideo] GTK surface scheduling failed: {}", why);
        if (release) (void)send_helper_command(control_, ReleaseSurface{*release});
        emit_native_video_runtime_error(app_, fmt::format("failed to schedule GTK surface message: {}", why));
    }

    template <class Report>
    void on_end(std::string_view reason, Report report) {
        // Looked up first, because the next call retires the epoch this lookup depends on.
        auto candidate = state_->runtime_owner_generation_for_epoch(epoch_);
        retire_runtime_epoch(*state_, epoch_);
        if (candidate) {
            auto restarted = restart_native_video_generation(*state_, app_, *candidate);
            if (restarted) {
                emit_native_video_runtime_recovered(app_, *candidate, reason);
                // After a successful restart this path neither releases the owner nor calls
                // report, so it announces a recovery and no exit or error.
                return;
            }
            util::log::warn(kLogTarget, "[NativeVideo] one-shot helper recovery failed for generation {}: {}", *candidate,
                            restarted.error());
        }
        // Reached with no candidate or after a failed restart. The snapshot goes out before the
        // exit or error event.
        if (auto snap = state_->release_runtime_owner(epoch_)) emit_native_video_snapshot(app_, *snap);
        report();
    }

    shell_logic::AppHandle& app_;
    HelperControlSender control_;
    std::uint64_t epoch_;
    std::shared_ptr<NativeVideoState> state_;
    std::shared_ptr<SurfacePlatform> platform_;
    SurfaceRegistry registry_;
};

// A missing value prints as zero: with 3 decimals it gives 0.000, while 29.97 with one decimal
// gives 30.0.
std::string fixed(std::optional<double> v, int decimals) { return fmt::format("{:.{}f}", v.value_or(0.0), decimals); }

}  // namespace

// Call it once per event: accepted and completed counts are overwritten, but drops are added to
// those already in the event. With 3 reported and 2 counted here the result is 5, and a second
// call would make it 7.
void merge_diagnostics(NativeVideoEvent& e, const ShmPresentationCounters& shm,
                       const DmabufPresentationCounters& dmabuf) {
    const std::string mode = e.string("surface_mode").value_or("");
    std::uint64_t accepted, completed, dropped;
    // The mode is matched by substring, shared memory first. Only this branch replaces queue depth
    // and latency, turning 1500 microseconds into 1.5 ms. A mode matching neither test leaves the
    // event as it came.
    if (mode.find("shared_memory") != std::string::npos) {
        *e.field("queue_depth") = shm.queue_depth.load();
        *e.field("queue_latency_ms") = static_cast<double>(shm.queue_latency_us.load()) / 1000.0;
        accepted = shm.accepted.load(), completed = shm.draw_completed.load(), dropped = shm.dropped.load();
    } else if (mode.find("dmabuf") != std::string::npos || mode.find("dma_buf") != std::string::npos) {
        accepted = dmabuf.accepted.load(), completed = dmabuf.draw_completed.load(), dropped = dmabuf.dropped.load();
    } else {
        return;
    }
    *e.field("accepted_frames") = accepted;
    *e.field("draw_completed_frames") = completed;
    *e.field("dropped_frames") = saturating_add(e.u64("dropped_frames").value_or(0), dropped);
}

std::string diagnostics_line(const NativeVideoEvent& e) {
    return fmt::format(
        "[NativeVideo] diagnostics generation={} produced_fps={} presented_fps={} accepted={} draw_completed={} "
        "dropped={} queue_depth={} queue_latency_ms={} av_drift_ms={} zero_cpu_copy={} copy_mode={} fallback_reason={}",
        e.generation().value_or(0), fixed(e.f64("produced_fps"), 1), fixed(e.f64("presented_fps"), 1),
        e.u64("accepted_frames").value_or(0), e.u64("draw_completed_frames").value_or(0),
        e.u64("dropped_frames").value_or(0), e.u64("queue_depth").value_or(0), fixed(e.f64("queue_latency_ms"), 3),
        fixed(e.f64("av_drift_ms"), 3), e.boolean("zero_cpu_copy").value_or(false),
        e.string("surface_mode").value_or("unknown"), e.string("fallback_reason").value_or("none"));
}

void run_native_video_runtime(shell_logic::AppHandle& app, HelperControlSender helper_control, RuntimeReceiver inbox,
                              std::uint64_t epoch) {
    ++workers_running;
    {
        // The inner scope destroys the worker before the count drops, so live_runtime_workers does
        // not reach 0 while its registry and control sender still exist.
        Worker worker(app, std::move(helper_control), epoch);
        while (auto message = inbox.recv()) {
            if (!worker.handle(std::move(*message))) break;
        }
    }
    --workers_running;
}

int live_runtime_workers() { return workers_running.load(); }

}  // namespace mirrowdale::native_video
