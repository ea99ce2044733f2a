/*
 * Builds a small shell script from fixed lines plus the caller's answers, writes it into the
 * folder and marks it executable.
 */
#include "support/yt_dlp_stand_in.hpp"

#include <sys/stat.h>

#include <string>

#include "support/files.hpp"

namespace mirrowdale::testing {

std::filesystem::path write_yt_dlp_stand_in(const std::filesystem::path& folder, std::string_view answers) {
    auto script = folder / "yt-dlp";
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '";
    text += (folder / "args").string();
    // The exit keeps the answers from running for a version call.
    text += "'\n[ \"$1\" = --version ] && { echo 2023.03.04; exit 0; }\n";
    text += answers;
    write_file(script, text);
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace mirrowdale::testing
