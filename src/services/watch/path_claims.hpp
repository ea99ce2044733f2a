#pragma once
// Paths the program itself is about to move, rename, replace or delete in watched folders.
//
// An operation such as a curation discard, a batch move or a prune moves files and then updates
// their records itself. The watcher sees the same moves as file-system events, and left alone it
// would act on them first: drop the record of a file that "left", import a file that "arrived" as
// a new image. So the operation claims every path it will touch before touching it; the watcher
// passes over every event that names a claimed path, and the records stay the operation's to
// update, in the same step as the files.
//
// What it promises:
// - A claim covers the paths added to it, exactly as written and in their lexically normal form.
// - Releasing a claim first waits until the watcher's event thread has handled every event that
//   was queued before the release began (pairing of rename halves included), with a bound, so an
//   event the operation caused is never seen after its paths are free again.
// - Claims of several operations on one path add up; the path is free when the last one ends.
// - Without a running watcher a claim holds nothing and releasing it waits for nothing.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirrowdale::services {

class InotifyHub;
class WatcherSlot;

// The set of claimed paths, shared by the watcher's event handler and the claims.
class PathClaims {
public:
    bool is_claimed(std::string_view path) const;
    bool empty() const;

    void add(const std::string& path);
    void remove(const std::string& path);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
};

// One operation's claim; it is released when it goes out of scope.
class PathClaim {
public:
    // Claims nothing: there is no watcher.
    PathClaim() = default;
    PathClaim(std::shared_ptr<PathClaims> claims, std::weak_ptr<InotifyHub> hub);
    ~PathClaim();
    PathClaim(PathClaim&& other) noexcept;
    PathClaim& operator=(PathClaim&& other) noexcept;
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

    // Claims one more path (before the operation touches it).
    void add(const std::filesystem::path& path);
    // Waits for the watcher to have seen what the operation did, then frees every path. Idempotent.
    void release();

private:
    std::shared_ptr<PathClaims> claims_;
    std::weak_ptr<InotifyHub> hub_;
    std::vector<std::string> held_;
};

// How long a release waits for the watcher at most; an event thread that is that far behind
// is stuck, and the operation must not hang with it.
inline constexpr std::chrono::milliseconds kClaimReleaseWait{5000};

// A claim of `paths` with the published watcher, or an empty claim while there is none.
PathClaim claim_watched_paths(const WatcherSlot& slot, const std::vector<std::filesystem::path>& paths = {});

}  // namespace mirrowdale::services
