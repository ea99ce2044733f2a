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
