#pragma once
// Replaces a file so that a reader, or the file system after a crash, sees either the old content or
// the new content in full, never a mixture.  The bytes go to a uniquely named temporary file in the
// target's folder, are synced, and the temporary file is renamed over the target; the folder is
// synced last so the rename itself survives a power cut.  On any failure the temporary file is
// removed, the target is untouched and the error says what failed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::util {

struct AtomicWriteOptions {
    // For secrets: the file gets mode 0600 and its folder is created, or tightened, to 0700.
    // Otherwise a replaced file keeps its mode and a new one gets 0666 less the umask.
    bool credentials = false;
    // For files that hold a secret among other things: mode 0600, the folder left as it is.
    bool owner_only = false;
};

// Writes `contents` to `target`, creating missing parent folders.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                                   AtomicWriteOptions options = {});

}  // namespace mirrowdale::util
