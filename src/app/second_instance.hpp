#pragma once
// A later start of the program hands its command line to the running one and ends. The running
// one opens the media file it names as a direct file — checked, probed and registered exactly as
// a file named at start-up — announces it to the page with "direct-file-open-requested", and
// brings the main window back; a start without a file only brings the window back.

#include <string>
#include <vector>

#include "direct_file/probe.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale::app {

// `args` holds the later start's program path at index 0; `cwd` is its working directory, which
// a relative media path is resolved against (the file the user named, not one of the same name
// where the running process happens to stand). Does nothing once the quit flag is set. Failures
// (an unusable path, no application state yet) are dropped without a trace: the later start has
// already ended and nobody is left to tell. May wait for ffprobe, so never call it on the GUI
// thread.
void handle_second_instance(shell_logic::AppHandle& app, std::vector<std::string> args, const std::string& cwd,
                            const direct_file::ProbeOptions& probe = {});

}  // namespace mirrowdale::app
