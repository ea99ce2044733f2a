/*
 * Keeps a count per claimed path text under one mutex, and ties each operation's share of those
 * counts to a scoped object. `PathClaim` remembers every text it added, so its release lowers just
 * those counts again. The order in `release` matters: the hub is synced while the paths are still
 * claimed, and only then are they given back.
 */
#include "services/watch/path_claims.hpp"

#include <utility>

#include "services/watch/directory_watcher.hpp"
#include "services/watch/inotify_hub.hpp"
#include "services/watch/log_target.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

std::string normal_form(const std::string& path) { return std::filesystem::path(path).lexically_normal().native(); }

}  // namespace

bool PathClaims::is_claimed(std::string_view path) const {
    if (path.empty()) return false;
    std::lock_guard lock(mutex_);
    if (counts_.empty()) return false;
    std::string text(path);
    // The second lookup lets an event path such as "/w/./a.png" match a claim held as "/w/a.png".
    return counts_.count(text) > 0 || counts_.count(normal_form(text)) > 0;
}

bool PathClaims::empty() const {
    std::lock_guard lock(mutex_);
    return counts_.empty();
}

void PathClaims::add(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++counts_[path];
}

void PathClaims::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    if (it == counts_.end()) return;
    if (--it->second <= 0) counts_.erase(it);
}

PathClaim::PathClaim(std::shared_ptr<PathClaims> claims, std::weak_ptr<InotifyHub> hub)
    : claims_(std::move(claims)), hub_(std::move(hub)) {}

PathClaim::~PathClaim() { release(); }

PathClaim::PathClaim(PathClaim&& other) noexcept
    : claims_(std::move(other.claims_)), hub_(std::move(other.hub_)), held_(std::move(other.held_)) {
    // A moved-from vector may still have elements, so it is emptied to leave the source nothing to
    // release.
    other.held_.clear();
}

PathClaim& PathClaim::operator=(PathClaim&& other) noexcept {
    if (this != &other) {
        release();
        claims_ = std::move(other.claims_);
        hub_ = std::move(other.hub_);
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

void PathClaim::add(const std::filesystem::path& path) {
    if (!claims_ || path.empty()) return;
    // A path already in normal form is counted twice under one text and also held twice, so
    // release balances it. Two entries per path are why the warning below halves the size.
    for (auto text : {path.native(), path.lexically_normal().native()}) {
        claims_->add(text);
        held_.push_back(std::move(text));
    }
}

void PathClaim::release() {
    if (!claims_ || held_.empty()) return;
    // A hub that is gone needs no wait. After a timeout the paths are freed all the same.
    if (auto hub = hub_.lock(); hub && !hub->sync(kClaimReleaseWait)) {
        util::log::warn(kLogTarget, "[Watcher] The event thread did not catch up within {} ms; releasing {} paths",
                        kClaimReleaseWait.count(), held_.size() / 2);
    }
    for (const auto& path : held_) claims_->remove(path);
    held_.clear();
}

PathClaim claim_watched_paths(const WatcherSlot& slot, const std::vector<std::filesystem::path>& paths) {
    auto watcher = slot.get();
    if (!watcher || !watcher->hub()) return PathClaim();
    PathClaim claim = watcher->claim_paths();
    for (const auto& path : paths) claim.add(path);
    return claim;
}

}  // namespace mirrowdale::services
