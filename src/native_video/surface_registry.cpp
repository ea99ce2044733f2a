/*
 * Tracks the DMA-BUF surfaces of one generation and takes each announced frame through lease,
 * import and hand-back. A surface has to be registered before a frame can name it, and a surface
 * of a newer generation empties the registry first. The worker validates and leases the buffer,
 * lets the GUI thread present it when an overlay is active, and waits for the answer before it
 * ends the lease. The wrapper around that step counts frames, announces the first one shown, sends
 * the release command and reports errors. Only duplicated descriptors cross to the GUI thread, so
 * the registry keeps its own.
 */
#include "native_video/surface_registry.hpp"

#include <fcntl.h>

#include <cmath>

#include <fmt/format.h>

#include "native_video/log_target.hpp"
#include "native_video/state.hpp"
#include "native_video/surface_platform.hpp"
#include "native_video/webview_events.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::native_video {

namespace {}

std::expected<void, std::string> SurfaceRegistry::register_surface(const SurfaceChannelMessage& message,
                                                                   std::vector<UniqueFd> fds) {
    const auto* created = std::get_if<SurfaceCreated>(&message);
    if (created == nullptr) return std::unexpected(std::string("expected a surface-created message"));
    const SurfaceDescriptor& d = created->descriptor;
    if (d.handle_kind != SurfaceHandleKind::DmaBuf)
        return std::unexpected(std::string("DMA-BUF consumer received a non-DMA-BUF surface"));
    if (!d.dmabuf) return std::unexpected(std::string("DMA-BUF descriptor is missing object/layer metadata"));
    if (!d.producer_drm_node || d.producer_drm_node->empty())
        return std::unexpected(std::string("DMA-BUF descriptor is missing its producer DRM node"));
    // Checks the descriptor against the number of received descriptors before any state changes,
    // so a refused surface leaves the generation and the entries as they were.
    TRY_OK(validate_surface_descriptor(d, fds.size()));
    // The first surface after construction or clear() fixes the generation. With 7 current, a
    // surface of 6 is refused, one of 7 joins the entries, and one of 8 drops them all, leased
    // ones included, and makes 8 current.
    if (!generation) {
        generation = d.generation;
    } else if (*generation > d.generation) {
        return std::unexpected(std::string("stale DMA-BUF surface generation"));
    } else if (*generation < d.generation) {
        clear();
        generation = d.generation;
    }
    auto it = entries.find(d.buffer_id);
    // Within a generation a buffer id may be registered again, which replaces the entry and its
    // descriptors. That is refused while a lease is set, because a frame of the old surface still
    // counts as held.
    if (it != entries.end() && it->second.lease)
        return std::unexpected(std::string("cannot replace a consumer-owned DMA-BUF surface"));
    entries[d.buffer_id] = SurfaceRegistryEntry{d.buffer_id, std::nullopt, clone_surface_descriptor(d), std::move(fds)};
    return {};
}

void SurfaceRegistry::clear() {
    entries.clear();
    // With no generation set, the next surface is accepted whatever its number, even a lower one.
    // consumed_frames is kept, so the count in the log runs across generations.
    generation.reset();
}

// The buffer id alone is not enough, since the same id can come back in a later generation. A
// leased buffer counts as held in the registry just like a free one.
bool SurfaceRegistry::holds(std::uint64_t g, std::uint32_t buffer_id) const {
    return generation && *generation == g && entries.contains(buffer_id);
}

std::expected<void, std::string> SurfaceRegistry::release_lease(const SurfaceFrameRelease& r) {
    if (!generation || *generation != r.generation)
        return std::unexpected(std::string("stale DMA-BUF release generation"));
    auto it = entries.find(r.buffer_id);
    if (it == entries.end()) return std::unexpected(std::string("DMA-BUF release references an unknown surface"));
    if (!it->second.lease) return std::unexpected(std::string("DMA-BUF surface is not consumer-owned"));
    // The sequence ties a release to one frame: a release for frame 41 cannot end the lease that
    // frame 42 has on the same buffer.
    if (it->second.lease->sequence != r.sequence)
        return std::unexpected(std::string("DMA-BUF release sequence does not match the active lease"));
    // Drops the lease with its fence, while the entry stays registered for the buffer's next
    // frame.
    it->second.lease.reset();
    return {};
}

namespace {

// Everything up to the lease only checks, so a message refused there changes nothing in the
// registry.
std::expected<void, std::string> consume(SurfaceRegistry& registry, const SurfaceChannelMessage& message,
                                         std::vector<UniqueFd>& fds, const DmabufImport& import) {
    const auto* ready = std::get_if<FrameReady>(&message);
    if (ready == nullptr) return std::unexpected(std::string("expected a frame-ready message"));
    const SurfaceFrameReady& f = ready->frame;
    // A frame message brings at most one descriptor, its fence. The buffer's own descriptors came
    // with its registration.
    const std::size_t fences = f.has_native_fence ? 1 : 0;
    if (fds.size() != fences)
        return std::unexpected(
            fmt::format("frame-ready expected {} fence descriptors, received {}", fences, fds.size()));
    // The finite test is needed beside the comparison, because NaN < 0 is false and would pass.
    if (!std::isfinite(f.pts_seconds) || f.pts_seconds < 0)
        return std::unexpected(std::string("frame-ready timestamp must be finite and non-negative"));
    if (!registry.generation || *registry.generation != f.generation)
        return std::unexpected(std::string("stale DMA-BUF frame generation"));
    auto it = registry.entries.find(f.buffer_id);
    if (it == registry.entries.end())
        return std::unexpected(std::string("DMA-BUF frame references an unknown surface"));
    SurfaceRegistryEntry& entry = it->second;
    if (entry.descriptor.generation != f.generation)
        return std::unexpected(std::string("DMA-BUF frame and surface generations differ"));
    if (entry.lease) return std::unexpected(std::string("DMA-BUF surface already has a consumer lease"));
    ConsumerLease lease{f.sequence, {}};
    // back() is valid here: the count check above has made sure that exactly one descriptor came
    // with a fenced frame.
    if (f.has_native_fence) lease.fence = std::move(fds.back());
    fds.clear();
    entry.lease = std::move(lease);

    // Borrowed numbers only; the entry goes on owning the descriptors.
    std::vector<int> numbers;
    for (const auto& fd : entry.fds) numbers.push_back(fd.get());
    // The attributes themselves are not used below. Building them shows that the descriptor can be
    // expressed for EGL before a job is posted.
    auto attributes = build_dmabuf_egl_attributes(entry.descriptor, numbers);
    if (entry.fds.empty()) return std::unexpected(std::string("DMA-BUF registry frame has no object descriptors"));
    if (!attributes) return std::unexpected(attributes.error());

    const SurfaceFrameRelease release{f.generation, f.buffer_id, f.sequence};
    auto platform = import.app != nullptr ? import.app->states().get<SurfacePlatform>() : nullptr;
    // Without an active overlay or a platform there is nothing to present, so the frame goes
    // straight to the release and counts as consumed.
    if (native_overlay_active.load() && platform) {
        auto [reply_tx, reply_rx] = Channel<Reply>::make();
        DmabufPresentJob job{
            std::move(reply_tx), clone_surface_descriptor(entry.descriptor), {}, f.generation, import.app};
        // The job gets duplicates because it can outlive the entry: after a timeout the closure
        // may still be queued while the registry is cleared.
        for (int n : numbers) job.fds.emplace_back(::fcntl(n, F_DUPFD_CLOEXEC, 0));
        auto shared = std::make_shared<DmabufPresentJob>(std::move(job));
        if (!import.app->post_to_gui([platform, shared] { platform->present_dmabuf_frame(std::move(*shared)); }))
            return std::unexpected(std::string("failed to schedule DMA-BUF import: the GUI loop has ended"));
        // Blocks the worker for the GUI thread's answer. Getting no answer and getting a failure
        // as the answer end in different error texts.
        auto waited = recv_reply_timeout_2s(reply_rx, import.limit);
        if (!waited.replied) return std::unexpected(fmt::format("DMA-BUF import timed out: {}", waited.no_reply));
        if (!waited.reply) return std::unexpected(waited.reply.error());
    }
    return registry.release_lease(release);
}

}  // namespace

void consume_dmabuf_frame(SurfaceRegistry& registry, const SurfaceChannelMessage& message, std::vector<UniqueFd> fds,
                          const DmabufImport& import, const HelperControlSender& helper_control) {
    // Taken from the message itself before consume runs, so that a refused frame can still be
    // handed back. Any other kind of message leaves it empty, and no release is sent.
    std::optional<SurfaceFrameRelease> release;
    if (const auto* ready = std::get_if<FrameReady>(&message))
        release = SurfaceFrameRelease{ready->frame.generation, ready->frame.buffer_id, ready->frame.sequence};
    auto result = consume(registry, message, fds, import);
    if (result) {
        ++registry.consumed_frames;
        if (native_overlay_active.load() && import.state != nullptr && release) {
            import.state->record_first_frame_latency(release->generation);
            // The viewport attachment and the snapshot event happen only when this call yields a
            // snapshot.
            if (auto snap = import.state->mark_native_video_presented(release->generation)) {
                util::log::info(kLogTarget, "[NativeVideo] GTK DMA-BUF first frame rendered for generation {}",
                                release->generation);
                auto platform = import.app->states().get<SurfacePlatform>();
                auto* app = import.app;
                const auto generation = release->generation;
                if (platform)
                    app->post_to_gui(
                        [platform, app, generation] { platform->attach_viewport_for_first_frame(*app, generation); });
                emit_native_video_snapshot(*import.app, *snap);
            }
        }
        // Logs frame 1, then 120, 240 and so on, to keep the log readable during playback.
        if (registry.consumed_frames == 1 || registry.consumed_frames % 120 == 0)
            util::log::info(kLogTarget, "[NativeVideo] DMA-BUF registry consumed {} frames", registry.consumed_frames);
    }
    // Runs for failed frames as well as consumed ones. The result of the send is dropped, so a
    // failed send changes neither the count nor the reported error.
    if (release) (void)send_helper_command(helper_control, ReleaseSurface{*release});
    if (!result && import.app != nullptr) emit_native_video_runtime_error(*import.app, result.error());
}

}  // namespace mirrowdale::native_video
