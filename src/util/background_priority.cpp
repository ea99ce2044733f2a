/*
 * Raises the calling thread's nice value, with a thread-local flag limiting it to one attempt per
 * thread.
 */
#include "util/background_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirrowdale::util {

void lower_this_thread_priority() {
    constexpr int kBackgroundNice = 10;
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    // A thread already at 10 or above keeps its value.
    if (::getpriority(PRIO_PROCESS, thread) < kBackgroundNice)
        (void)::setpriority(PRIO_PROCESS, thread, kBackgroundNice);
}

}  // namespace mirrowdale::util
