#include "services/task_queue/read_ahead.hpp"

namespace mirrowdale::services::task_queue {

ReadAhead::ReadAhead(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { thread_loop(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    posted_.notify_all();
    threads_.clear();  // joins
}

void ReadAhead::post(std::shared_ptr<Task> task) {
    {
        std::lock_guard lock(mutex_);
        drop_begun();
        waiting_.push_back(std::move(task));
    }
    posted_.notify_one();
}

// Pieces that askers took on themselves stay queued until they reach the front, and go then: what
// they hold is not kept for the whole scan, also when there is no thread to pass them over.
void ReadAhead::drop_begun() {
    while (!waiting_.empty() && waiting_.front()->state_ != Task::State::Waiting) waiting_.pop_front();
}

// Called and left with the lock held; the work itself runs without it.
void ReadAhead::run(Task& task, std::unique_lock<std::mutex>& lock) {
    task.state_ = Task::State::Running;
    lock.unlock();
    task.work();
    lock.lock();
    task.state_ = Task::State::Done;
    done_.notify_all();
}

void ReadAhead::wait(Task& task) {
    std::unique_lock lock(mutex_);
    // A piece taken here stays in the queue; the threads pass over pieces no longer waiting.
    if (task.state_ == Task::State::Waiting) run(task, lock);
    drop_begun();
    done_.wait(lock, [&] { return task.state_ == Task::State::Done; });
}

void ReadAhead::thread_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        posted_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        auto task = std::move(waiting_.front());
        waiting_.pop_front();
        if (task->state_ == Task::State::Waiting) run(*task, lock);
    }
}

}  // namespace mirrowdale::services::task_queue
