/*
 * Keeps the cancel tokens of running tasks in 16 separately locked maps chosen by task id; lookups
 * share a shard's lock, changes take it alone.
 */
#include "services/task_queue/handle.hpp"

#include <mutex>

namespace mirrowdale::services::task_queue {

// The unsigned cast keeps the index in range for negative ids: 17 gives 1, and -1 gives 15 rather
// than -1.
CancelTokenMap::Shard& CancelTokenMap::shard(std::int64_t task_id) const {
    return shards_[static_cast<std::uint64_t>(task_id) % kShards];
}

void CancelTokenMap::insert(std::int64_t task_id, CancelToken token) {
    auto& s = shard(task_id);
    std::unique_lock lock(s.mutex);
    s.tokens.insert_or_assign(task_id, std::move(token));
}

// Looking up and taking out happen under one lock, so of two racing callers only one gets the
// token.
std::optional<CancelToken> CancelTokenMap::remove(std::int64_t task_id) {
    auto& s = shard(task_id);
    std::unique_lock lock(s.mutex);
    auto node = s.tokens.extract(task_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::optional<CancelToken> CancelTokenMap::find(std::int64_t task_id) const {
    auto& s = shard(task_id);
    std::shared_lock lock(s.mutex);
    auto it = s.tokens.find(task_id);
    if (it == s.tokens.end()) return std::nullopt;
    return it->second;
}

// Shards are counted one after another, so the sum is no snapshot while others insert or remove.
std::size_t CancelTokenMap::size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        n += s.tokens.size();
    }
    return n;
}

// Cancels through the token find returned, after the shard's lock is released.
void cancel_running_task(const CancelTokenMap& tokens, std::int64_t task_id) {
    if (auto token = tokens.find(task_id)) token->cancel();
}

}  // namespace mirrowdale::services::task_queue
