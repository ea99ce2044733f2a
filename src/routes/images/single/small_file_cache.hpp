#pragma once
// A bounded in-memory copy of the small files the library generates and names by content hash
// (thumbnails, preview frames), so that a file asked for again and again is read from disk once.
//
// A copy is handed out only while the file's status, read anew for every answer, still matches
// the status its bytes were read under: the same device and inode, size, modification and change
// times. A file renamed over, rewritten, truncated or deleted therefore never answers from
// memory. A copy is kept only of a file whose modification and change times were two seconds in
// the past when it was read: file times tick coarsely (two seconds on FAT), and a write in the
// tick of the read could leave every time as it was.
//
// Thread-safe; the copies are spread over shards that lock on their own.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mirrowdale::routes::images {

// What identifies one content of a file at one path.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity&) const = default;
};

class SmallFileCache {
public:
    // At most `max_bytes` of file contents in all; files larger than `max_file_bytes` are never kept.
    SmallFileCache(std::size_t max_bytes, std::size_t max_file_bytes);
    ~SmallFileCache();
    SmallFileCache(const SmallFileCache&) = delete;
    SmallFileCache& operator=(const SmallFileCache&) = delete;

    // The bytes kept for `path` when they were read under `identity`; nothing otherwise (and a
    // copy of another identity is dropped).
    std::shared_ptr<const std::string> find(std::string_view path, const FileIdentity& identity);
    // Keeps `bytes`, read from `path` under `identity`, when the file is small and its times lie
    // two seconds or more before `now_sec` (seconds of the real-time clock, read before the
    // bytes); the least recently used copies of the shard make room.
    void keep(std::string_view path, const FileIdentity& identity, std::shared_ptr<const std::string> bytes,
              std::int64_t now_sec);

    // The process's cache of generated files.
    static SmallFileCache& generated_files();

private:
    struct Shard;
    std::size_t shard_bytes_;
    std::size_t max_file_bytes_;
    std::unique_ptr<Shard[]> shards_;
    Shard& shard_for(std::string_view path);
};

}  // namespace mirrowdale::routes::images
