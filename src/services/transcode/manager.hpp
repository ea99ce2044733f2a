#pragma once
// Live HLS streams of local videos.  A start probes the file, runs one ffmpeg that writes a
// playlist and its segments into a private folder (0700, made with mkdtemp), waits until the
// first segment can be played, and registers the running process under a fresh stream id.
//
// At most one stream is registered at a time: every start first stops every other stream, and a
// start overtaken by a newer start, by a stop of all streams or by shutdown gives up at its next
// check (within 100 ms while it waits for ffmpeg) and leaves nothing behind.  Shutdown waits for
// every start in progress to end, then stops all streams, so none is registered after it.
//
// A start on a file unchanged since an earlier start (same path, inode, size, modification and
// change times) reuses that start's probe and loudness scan: a seek starts a stream again at once.
// The first segment is noticed as soon as ffmpeg writes the playlist (the folder is watched).
// ffmpeg is begun as soon as the probe has answered.  When the loudness scan is still running
// then, it is begun with the arguments of a scan that asks for no attenuation (as most do); the
// scan's answer then keeps it, or replaces it by one with the attenuation in the emptied folder,
// so the stream is the same either way.  A scan that meets a full-scale peak ends there, so a loud
// source mostly has its answer by the time the probe has.
//
// An ffmpeg that ends by itself (the whole video written) is reaped within a quarter of a second
// by the manager's reaper thread, while its stream stays registered and served.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "services/transcode/ffmpeg_command.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {

// One running ffmpeg with its files.  Destroying it kills ffmpeg and deletes `temp_dir`.
struct TranscodeSession {
    std::optional<util::Child> process;
    std::string stream_id;
    std::filesystem::path output_dir;
    std::filesystem::path temp_dir;
    double duration = 0.0;
    double start_position = 0.0;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    bool ready = false;
    // ffmpeg has ended and been waited for (by the manager's reaper).
    bool exited = false;

    TranscodeSession() = default;
    TranscodeSession(const TranscodeSession&) = delete;
    TranscodeSession& operator=(const TranscodeSession&) = delete;
    ~TranscodeSession() { kill(); }
    // SIGKILL to ffmpeg, then the folder removed; a second call does nothing more.
    void kill();
};

struct ManagerOptions {
    Tools tools;
    // Fixed capabilities instead of the process's probed ones (tests of the GPU fallback).
    std::optional<HwCaps> caps;
    // Where stream folders go; the system's temporary folder when empty.
    std::filesystem::path temp_root;
};

class TranscodeManager {
public:
    explicit TranscodeManager(ManagerOptions options = {});
    ~TranscodeManager();
    TranscodeManager(const TranscodeManager&) = delete;
    TranscodeManager& operator=(const TranscodeManager&) = delete;

    // `input` is an absolute path.  Errors are the readable texts the routes pass on.
    boost::asio::awaitable<std::expected<TranscodeStart, std::string>> start_hls_transcode(std::filesystem::path input,
                                                                                           double start_position,
                                                                                           TranscodeOptions options,
                                                                                           bool force_cfr);
    // An id that is not registered does nothing.
    void stop_transcode_stream(std::string_view stream_id);
    void stop_all_streams();
    // Blocking: makes every start give up, waits for them to end, then stops every stream.
    void shutdown();

    std::optional<std::filesystem::path> output_dir(std::string_view stream_id) const;
    std::size_t session_count() const;

private:
    struct StartHold;
    // A source file as it stands: a change of its content or a replacement changes one of these.
    struct SourceIdentity {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
    };
    static std::optional<SourceIdentity> identity_of(const std::filesystem::path& input);
    // What an earlier start learned of the file, when it holds all a start with `scan` needs.
    std::optional<SourceFacts> known_facts(const SourceIdentity& identity, bool scan) const;
    void remember_facts(const SourceIdentity& identity, const SourceFacts& facts);
    bool current(std::uint64_t generation) const;
    void clear_sessions_locked();
    // Hands the session back when the start is no longer current.
    std::unique_ptr<TranscodeSession> insert_session(std::uint64_t generation,
                                                     std::unique_ptr<TranscodeSession> session);

    // Waits for finished ffmpeg children of registered streams until the manager goes.
    void reap_finished(std::stop_token stop);
    // Starts the thread of `reap_finished` with the first stream; the caller holds `start_lock_`.
    void ensure_reaper();

    ManagerOptions options_;
    mutable std::mutex sessions_mutex_;
    std::condition_variable_any sessions_cv_;
    std::map<std::string, std::unique_ptr<TranscodeSession>, std::less<>> sessions_;
    std::mutex start_lock_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> shutting_down_{false};
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    int starts_in_progress_ = 0;
    // The probes and scans of the last few sources, newest first.
    mutable std::mutex known_mutex_;
    std::deque<std::pair<SourceIdentity, SourceFacts>> known_;
    // Last, so that it stops before the sessions it looks at are destroyed. Started with the
    // first stream rather than with the manager, which is built while the process starts.
    std::jthread reaper_;
};

}  // namespace mirrowdale::services::transcode
