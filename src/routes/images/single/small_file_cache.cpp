/*
 * Keeps small files in memory, spread by path hash over shards that each have their own lock, byte
 * budget and recency list. A reader passes the file's fresh identity to find; after a miss, the
 * bytes read from disk can be offered to keep, which may decline them. Within a shard, the list
 * owns the entries and the map only points into it, so both change together under the mutex.
 */
#include "routes/images/single/small_file_cache.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace mirrowdale::routes::images {

namespace {

constexpr std::size_t kShards = 16;
// Coarser than any file system's time stamps (FAT's two seconds), with the tick of the clock.
constexpr std::int64_t kSettledSeconds = 3;

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The copies of one shard, most recently kept or used first.
struct SmallFileCache::Shard {
    // The map's keys are views of `path`, so it must not change while the entry is listed.
    struct Entry {
        std::string path;
        FileIdentity identity;
        std::shared_ptr<const std::string> bytes;
    };
    std::mutex mutex;
    std::list<Entry> order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> by_path;
    std::size_t bytes = 0;

    // The order matters: the size and the key are read from the entry, so the list node goes last.
    void drop(std::list<Entry>::iterator it) {
        bytes -= it->bytes->size();
        by_path.erase(it->path);
        order.erase(it);
    }
};

// The budget is split evenly: 32 MiB over 16 shards gives 2 MiB each, and one shard cannot borrow
// from another.
SmallFileCache::SmallFileCache(std::size_t max_bytes, std::size_t max_file_bytes)
    : shard_bytes_(max_bytes / kShards), max_file_bytes_(max_file_bytes), shards_(std::make_unique<Shard[]>(kShards)) {}

// Defined here because Shard is an incomplete type in the header.
SmallFileCache::~SmallFileCache() = default;

SmallFileCache::Shard& SmallFileCache::shard_for(std::string_view path) {
    return shards_[std::hash<std::string_view>{}(path) % kShards];
}

std::shared_ptr<const std::string> SmallFileCache::find(std::string_view path, const FileIdentity& identity) {
    auto& shard = shard_for(path);
    std::lock_guard lock(shard.mutex);
    auto it = shard.by_path.find(path);
    if (it == shard.by_path.end()) return nullptr;
    if (it->second->identity != identity) {
        shard.drop(it->second);
        return nullptr;
    }
    // Splicing relinks the node without moving it, so the map's iterator and key stay valid.
    shard.order.splice(shard.order.begin(), shard.order, it->second);
    return it->second->bytes;
}

void SmallFileCache::keep(std::string_view path, const FileIdentity& identity, std::shared_ptr<const std::string> bytes,
                          std::int64_t now_sec) {
    // A size differing from the identity's means the read did not match the status.
    if (!bytes || bytes->size() > max_file_bytes_ || bytes->size() > shard_bytes_ || bytes->size() != identity.size)
        return;
    // Changed too recently for a later change to be told apart by its times.
    if (identity.ctime_sec + kSettledSeconds > now_sec || identity.mtime_sec + kSettledSeconds > now_sec) return;
    auto& shard = shard_for(path);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.by_path.find(path); it != shard.by_path.end()) shard.drop(it->second);
    while (!shard.order.empty() && shard.bytes + bytes->size() > shard_bytes_) shard.drop(std::prev(shard.order.end()));
    // The key must view the entry's own string, because the caller's `path` may not outlive the
    // call.
    shard.order.push_front(Shard::Entry{std::string(path), identity, std::move(bytes)});
    auto& entry = shard.order.front();
    shard.bytes += entry.bytes->size();
    shard.by_path.emplace(entry.path, shard.order.begin());
}

SmallFileCache& SmallFileCache::generated_files() {
    // 32 MiB holds several thousand thumbnails: the pages a few clients scroll through.
    static auto* cache = new SmallFileCache(32u << 20, 64u << 10);
    return *cache;
}

}  // namespace mirrowdale::routes::images
