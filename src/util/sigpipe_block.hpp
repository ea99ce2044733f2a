#pragma once

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which ends the process, unless
// the call can say not to (send with MSG_NOSIGNAL; write and sendfile cannot). While a
// SigpipeBlock lives the signal is blocked on this thread, and one it raised is taken back before
// the thread's mask is restored, so the call just fails with EPIPE.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace mirrowdale::util {

// Blocks SIGPIPE on the calling thread for the rest of its life, once: a write there to a reader
// that has gone then fails with EPIPE, and the signal it raised stays pending on that thread and
// is never delivered. For threads that write to clients all day (sendfile on every answer), where
// a SigpipeBlock's four calls around each write cost more than the write. The mask is inherited
// by a child forked from the thread; util::subprocess clears it before exec.
inline void block_sigpipe_on_this_thread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    // Leaves errno as the blocked call set it.
    ~SigpipeBlock() {
        int saved = errno;
        if (!was_pending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t set_{}, old_{};
    bool was_pending_ = false;
};

}  // namespace mirrowdale::util
