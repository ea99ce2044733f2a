#pragma once
// Whether some process holds a file open for writing right now. A file found in a folder that
// appeared (a camera folder copied or moved in while its files are still being written) came with
// no creation the watch saw, so no close of its writer is sure to follow, and its size and time
// holding still for a moment do not show that the writer is done (a copy that stalls, a card
// reader that pauses). The kernel knows: it grants no read lease on a file that any process has
// open for writing. The lease is given back at once.

#include <string>

namespace mirrowdale::services {

enum class Writers {
    None,     // nobody has the file open for writing
    Some,     // a writer has it open
    Unknown,  // the file system would not say (not the file's owner, no leases there, gone)
};

// `path` is the file system's bytes. One open, two fcntl calls and a close; never blocks.
Writers open_writers(const std::string& path);

}  // namespace mirrowdale::services
