#pragma once
// Work the user is not waiting for (imports of files that arrive, thumbnails of a directory's new
// images) runs on threads that yield the processor to the threads answering requests: the
// calling thread's nice value is raised to 10, once. On a machine with few cores a burst of
// arrivals then costs the list its spare time, not its answers. Linux gives each thread a nice
// value of its own; a thread never gets its priority back, so only threads that do nothing but
// such work call this.

namespace mirrowdale::util {

void lower_this_thread_priority();

}  // namespace mirrowdale::util
