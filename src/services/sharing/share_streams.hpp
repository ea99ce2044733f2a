#pragma once
// A shared video as a standard HLS stream. The stored file is remuxed once (its streams copied,
// nothing re-encoded unless the audio cannot go into MP4) into fragmented-MP4 segments kept in
// one file and named by byte ranges, so that any HLS client (hls.js, ffmpeg, the phones' own
// players) reads it front to back whatever the original's layout: an MP4 whose index sits at its
// end, a Matroska or WebM file. The playlist is written as the segments are, so a player starts
// before the remux has finished.
//
// One stream per version of a file (its path, size and modification time), shared by every link
// to it. Whoever holds a link can ask for one, so what they cost is bounded:
//  - Remuxes run on a lane of their own, `kShareRemuxesAtOnce` at a time, the others waiting in
//    line; none runs on the blocking pool that answers the library, and none holds a request.
//  - The streams live in the cache folder `kShareStreamCacheFolder` of the data directory, this
//    process's in a folder named by its process id; what earlier runs left there is removed when
//    the cache is opened. At most `max_streams` streams and `max_bytes` bytes are kept, a stream
//    that waits or runs counted with the room its remux may fill; the least recently used
//    finished streams make way for a new one. A remux that writes past its room is stopped.
//  - A new stream is refused (the caller answers without it) when finished streams cannot make
//    way for it, and when the file system would keep less than `free_space_margin` free after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirrowdale::services::sharing {

inline constexpr std::size_t kMaxShareStreams = 8;
inline constexpr std::uintmax_t kShareStreamBudgetBytes = 4ull << 30;
inline constexpr std::uintmax_t kShareStreamFreeSpaceMargin = 1ull << 30;
inline constexpr std::size_t kShareRemuxesAtOnce = 2;
inline constexpr const char* kShareStreamCacheFolder = "share_stream_cache";
inline constexpr const char* kShareSegmentName = "stream.m4s";
inline constexpr const char* kSharePlaylistName = "index.m3u8";
inline constexpr std::chrono::minutes kShareRemuxLimit{30};

// The room a remux of a file of `source_bytes` may fill: the copied streams, with slack for audio
// that has to become AAC, the fragments' headers and the playlist.
std::uintmax_t share_remux_room(std::uintmax_t source_bytes);

// One file's stream: its folder, and how its remux stands.
class ShareStream {
public:
    // Running while the remux waits for the lane or runs.
    enum class State { Running, Ready, Failed };

    ShareStream(std::filesystem::path folder, std::uintmax_t room) : folder_(std::move(folder)), room_(room) {}

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path playlist() const { return folder_ / kSharePlaylistName; }
    std::filesystem::path segments() const { return folder_ / kShareSegmentName; }
    State state() const;
    std::string error() const;
    // What the stream takes on disk once finished; its room until then.
    std::uintmax_t bytes() const;

    // The playlist as it stands, once it lists a segment; nothing before.
    std::optional<std::string> playlist_text() const;

    // Remuxes `source` into the folder with `ffmpeg`; blocks until ffmpeg has ended. A remux that
    // writes past the stream's room, or is given up, is stopped and fails, its files removed.
    void remux(const std::filesystem::path& source, const std::string& ffmpeg);
    // A remux that waits never starts; one that runs is stopped.
    void give_up() { given_up_ = true; }

private:
    void finish(State state, std::string error = {});

    std::filesystem::path folder_;
    std::uintmax_t room_;
    std::atomic<bool> given_up_{false};
    mutable std::mutex mutex_;
    State state_ = State::Running;
    std::string error_;
    std::uintmax_t bytes_ = 0;
};

struct ShareStreamOptions {
    // The cache folder.
    std::filesystem::path root;
    std::size_t max_streams = kMaxShareStreams;
    std::uintmax_t max_bytes = kShareStreamBudgetBytes;
    std::uintmax_t free_space_margin = kShareStreamFreeSpaceMargin;
    // The program that remuxes; tests put one in front of it.
    std::string ffmpeg = "ffmpeg";
};

class ShareStreams {
public:
    // Removes what earlier runs left in the cache folder. Blocking.
    explicit ShareStreams(ShareStreamOptions options);
    // Gives every remux up and removes this process's streams.
    ~ShareStreams();
    ShareStreams(const ShareStreams&) = delete;
    ShareStreams& operator=(const ShareStreams&) = delete;

    // The stream of the file's current version, its remux put in the lane's line when it is new
    // (or when an earlier one failed); nothing when the file cannot be read or there is no room
    // for a new stream. Blocking (short file-system calls).
    std::shared_ptr<ShareStream> acquire(const std::filesystem::path& source);
    // The stream already made of the file's current version, if any.
    std::shared_ptr<ShareStream> find(const std::filesystem::path& source);

private:
    struct Entry {
        std::shared_ptr<ShareStream> stream;
        std::uint64_t used = 0;
    };
    // Removes the least recently used finished streams until one more stream of `room` bytes fits
    // the bounds and the free space; false, with nothing removed, when they cannot make way.
    bool make_room_locked(std::uintmax_t room);

    ShareStreamOptions options_;
    // This process's folder of the cache.
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t uses_ = 0;
    std::uint64_t made_ = 0;
};

}  // namespace mirrowdale::services::sharing
