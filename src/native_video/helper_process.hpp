#pragma once
// The helper thread "native-video-runtime": it starts the helper executable in a confined child,
// completes the hello/ready handshake, then carries commands and frame releases to the helper and
// its events and surface packets to the runtime worker until the helper ends or is told to stop.
// It alone touches the helper's pipes, its end of the surface socket and the child process, and
// it leaves no child unreaped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>

#include "native_video/channels.hpp"

namespace mirrowdale::native_video {

// The set-up run in the child between fork and exec: parent-death signal SIGTERM, no new
// privileges, the launcher still its parent, at most 256 open files, no core files, and the
// surface socket on descriptor 3 without close-on-exec. Answers 0, the failing call's errno, or
// kLauncherExited when the child's parent is no longer `launcher` (the process id the launcher
// had before the fork). Only async-signal-safe calls.
inline constexpr int kLauncherExited = -1;
int prepare_helper_child(int surface_fd, pid_t launcher);
// The text of a set-up answer other than 0: "native video parent exited during helper launch",
// or the system's text of the errno.
std::string helper_setup_error_text(int answer);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

struct HelperLaunch {
    std::string helper_path;
    bool force_copy = false;
    // How long the helper may take to answer the hello. The start holds the runtime lock while it
    // waits, so a helper that never answers must not stall every user of that lock.
    std::chrono::milliseconds handshake_limit{10000};
    // How long a stopping helper may take to exit after its input closed.
    std::chrono::milliseconds stop_limit{2000};
};

// The thread body. Sends exactly one start reply.
void run_native_video_helper(ReplySender start_reply, HelperControlReceiver controls, RuntimeSender inbox,
                             HelperLaunch launch);

}  // namespace mirrowdale::native_video
