#include "services/watch/open_writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mirrowdale::services {

Writers open_writers(const std::string& path) {
    // Without O_NONBLOCK, an open meeting another holder's lease would wait for it to break.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Writers::Unknown;
    // A writer opening the file in the instant the lease is held breaks it with a signal to this
    // process: SIGURG, which is ignored unless handled, not the default SIGIO, which would end it.
    (void)::fcntl(fd, F_SETSIG, SIGURG);
    const int taken = ::fcntl(fd, F_SETLEASE, F_RDLCK);
    const int error = errno;
    if (taken == 0) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    if (taken == 0) return Writers::None;
    return error == EAGAIN ? Writers::Some : Writers::Unknown;
}

}  // namespace mirrowdale::services
