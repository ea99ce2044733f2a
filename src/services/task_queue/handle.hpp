#pragma once
// `TaskQueueHandle`, the in-memory control of the task queue, one per process: the `paused` and
// `running` flags the workers read at the top of their loop, the `wakeup` notifier every enqueuer
// pokes, and `cancel_tokens`, the tokens of the tasks that are running right now.  Everything in
// it is safe to use from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "services/task_queue/cancel_token.hpp"
#include "services/task_queue/wake_notifier.hpp"

namespace mirrowdale::services::task_queue {

// Task id to the token of its running task.  Sharded, so workers finishing different tasks never
// contend; no lock is held beyond one map operation.
class CancelTokenMap {
public:
    // Replaces (and drops) a token already standing under the id.
    void insert(std::int64_t task_id, CancelToken token);
    std::optional<CancelToken> remove(std::int64_t task_id);
    std::optional<CancelToken> find(std::int64_t task_id) const;
    std::size_t size() const;

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::int64_t, CancelToken> tokens;
    };
    Shard& shard(std::int64_t task_id) const;
    mutable std::array<Shard, kShards> shards_;
};

struct TaskQueueHandle {
    std::atomic<bool> paused{false};
    std::atomic<bool> running{false};
    WakeNotifier wakeup;
    CancelTokenMap cancel_tokens;
};

// Sets the token of a running task, when there is one; never fails.
void cancel_running_task(const CancelTokenMap& tokens, std::int64_t task_id);

}  // namespace mirrowdale::services::task_queue
