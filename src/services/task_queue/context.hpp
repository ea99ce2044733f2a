#pragma once
// What the queue's workers, runners and enqueuers share: the open libraries (the queue table lives
// in the primary library's `library.db`), the event bus, the queue's control handle, the add-ons,
// the clock that stamps and compares task times, and the table that runs each task type.  A cheap
// value of shared handles: every worker holds a copy.  The application state holds the same
// handles and builds this from them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "db/registry.hpp"
#include "util/api_error.hpp"
#include "services/events/events.hpp"
#include "services/task_queue/addon_access.hpp"
#include "services/task_queue/handle.hpp"
#include "util/time.hpp"

namespace mirrowdale::services::task_queue {

class RunnerTable;
class ImageTaskStore;

// The pauses of a worker.  The defaults are the product's; tests shorten them.
struct QueueTimings {
    std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(5);
    std::chrono::steady_clock::duration error_pause = std::chrono::seconds(2);
    std::chrono::steady_clock::duration paused_poll = std::chrono::seconds(2);
    // Recording a task's end is tried this many times, with this pause before the second try,
    // doubled before each further one.
    int finish_tries = 4;
    std::chrono::steady_clock::duration finish_retry_pause = std::chrono::milliseconds(250);
    // After those tries, the end is tried again at this pause until it is recorded.
    std::chrono::steady_clock::duration finish_later_pause = std::chrono::seconds(5);
};

struct TaskQueueContext {
    std::shared_ptr<db::LibraryRegistry> libraries;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<TaskQueueHandle> handle;
    // The async runtime: retry wake-ups are spawned here.
    boost::asio::any_io_executor executor;
    // Null means every add-on counts as not installed.
    std::shared_ptr<const AddonAccess> addons;
    // File look-ups and storage of the tag and age-detection tasks; null fails tag tasks.
    std::shared_ptr<const ImageTaskStore> image_store;
    // Queues age detection for a directory's images once its imports are complete; answers how
    // many tasks it queued.  Null queues none.
    std::function<util::ApiResult<std::int64_t>(const TaskQueueContext&, const db::Library&, std::int64_t)>
        queue_age_detection;
    // Null means the built-in table.
    std::shared_ptr<const RunnerTable> runners;
    const util::Clock* clock = &util::real_clock();
    QueueTimings timings;

    const db::Library& primary() const { return *libraries->primary(); }
    // The current time as SQLite's datetime('now') writes it.
    std::string sqlite_now() const { return util::to_sqlite_datetime(clock->now()); }
};

}  // namespace mirrowdale::services::task_queue
