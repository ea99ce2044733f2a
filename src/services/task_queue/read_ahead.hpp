#pragma once
// Work a scan hands to a few threads of its own ahead of the moment it needs the results: the
// reads of the files it will import, the records of the folders it will walk into. Whoever needs
// a piece of work first does it: a free thread of the pool, or the thread that asks for it when
// no thread has begun it yet. So asking never waits for work nobody is doing, and with no threads
// at all each piece is done by the asker, when it asks. Pieces are begun in the order they were
// handed over. A piece never waits for another one, and holds what it works on itself: a piece
// that was handed over and is no longer wanted is harmless.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mirrowdale::services::task_queue {

class ReadAhead {
public:
    class Task {
    public:
        virtual ~Task() = default;

    protected:
        // Runs once, on whichever thread does the piece.
        virtual void work() = 0;

    private:
        friend class ReadAhead;
        enum class State { Waiting, Running, Done };
        State state_ = State::Waiting;  // under the pool's mutex
    };

    explicit ReadAhead(std::size_t threads);
    // Waits for the pieces being done; those nobody has begun are dropped.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    std::size_t threads() const { return threads_.size(); }

    void post(std::shared_ptr<Task> task);
    // Returns once `task` is done; does it on this thread when nobody has begun it.
    void wait(Task& task);

private:
    void run(Task& task, std::unique_lock<std::mutex>& lock);
    void drop_begun();
    void thread_loop();

    std::mutex mutex_;
    std::condition_variable posted_;  // a piece is waiting, or the threads are to stop
    std::condition_variable done_;    // a piece is done
    std::deque<std::shared_ptr<Task>> waiting_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace mirrowdale::services::task_queue
