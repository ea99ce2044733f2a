#pragma once
// A stand-in for the yt-dlp program: a shell script that appends each argument it is run with, one
// a line, to "args" beside it, answers `--version` with a fixed version and then runs the test's
// own lines, which answer by the address (the last argument).

#include <filesystem>
#include <string_view>

namespace mirrowdale::testing {

// Writes "yt-dlp" into `folder`, executable, and returns its path. `answers` is shell text run
// after the argument record and the version answer.
std::filesystem::path write_yt_dlp_stand_in(const std::filesystem::path& folder, std::string_view answers);

}  // namespace mirrowdale::testing
