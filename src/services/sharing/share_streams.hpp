#pragma once
// A shared video as a standard HLS stream. The stored file is remuxed once (its streams copied,
// nothing re-encoded unless the audio cannot go into MP4) into fragmented-MP4 segments kept in
// one file and named by byte ranges, so that any HLS client (hls.js, ffmpeg, the phones' own
// players) reads it front to back whatever the original's layout: an MP4 whose index sits at its
// end, a Matroska or WebM file. The playlist is written as the segments are, so a player starts
// before the remux has finished.
//
// One stream per version of a file (its path, size and modification time), shared by every link
// to it, in a cache folder of this process that goes with it; the least recently used streams
// beyond `kMaxShareStreams` are removed. The remux runs on the blocking pool.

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
inline constexpr const char* kShareSegmentName = "stream.m4s";
inline constexpr const char* kSharePlaylistName = "index.m3u8";
inline constexpr std::chrono::minutes kShareRemuxLimit{30};

// One file's stream: its folder, and how its remux stands.
class ShareStream {
public:
    enum class State { Running, Ready, Failed };

    explicit ShareStream(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path playlist() const { return folder_ / kSharePlaylistName; }
    std::filesystem::path segments() const { return folder_ / kShareSegmentName; }
    State state() const;
    std::string error() const;

    // The playlist as it stands, once it lists a segment; nothing before.
    std::optional<std::string> playlist_text() const;

    // Remuxes `source` into the folder; blocks until ffmpeg has ended.
    void remux(const std::filesystem::path& source);

private:
    void finish(State state, std::string error = {});

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    State state_ = State::Running;
    std::string error_;
};

class ShareStreams {
public:
    explicit ShareStreams(std::filesystem::path root);
    ~ShareStreams();
    ShareStreams(const ShareStreams&) = delete;
    ShareStreams& operator=(const ShareStreams&) = delete;

    // The stream of the file's current version, its remux started on the blocking pool when it is
    // new (or when an earlier one failed); nothing when the file cannot be read.
    std::shared_ptr<ShareStream> acquire(const std::filesystem::path& source);
    // The stream already made of the file's current version, if any.
    std::shared_ptr<ShareStream> find(const std::filesystem::path& source);

private:
    struct Entry {
        std::shared_ptr<ShareStream> stream;
        std::uint64_t used = 0;
    };
    void evict_locked();

    std::filesystem::path root_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t uses_ = 0;
    std::uint64_t made_ = 0;
};

// The process's streams, in a folder of the system's temporary directory.
ShareStreams& share_streams();

}  // namespace mirrowdale::services::sharing
