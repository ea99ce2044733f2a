#pragma once
// A shared cancellation flag.  Every copy shares one flag; setting it again changes nothing.  The
// worker makes one per claimed task, the queue's cancel operation sets it, and runners that can
// stop part-way look at it between units of work (threads of a runner can watch `stop_token`).

#include <stop_token>

namespace mirrowdale::services::task_queue {

class CancelToken {
public:
    void cancel() const { source_.request_stop(); }
    bool is_cancelled() const { return source_.stop_requested(); }
    std::stop_token stop_token() const { return source_.get_token(); }

private:
    // request_stop is const-safe in practice but declared non-const; the state is shared anyway.
    mutable std::stop_source source_;
};

}  // namespace mirrowdale::services::task_queue
