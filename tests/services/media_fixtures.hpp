#pragma once
// Fixtures of the media service tests: files, stand-in tool scripts and short clips.

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::services::fixtures {

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an executable shell script, used as a stand-in tool where a test needs one to misbehave.
inline void write_script(const std::filesystem::path& p, std::string_view body) {
    write_file(p, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
}

// Makes a short test clip with ffmpeg's built-in pattern, a key frame every `gop` frames (25 per
// second); true when ffmpeg wrote it.
inline bool make_clip(const std::filesystem::path& p, int width, int height, double seconds, int gop = 10) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=25:duration=" + std::to_string(seconds) +
                      " -c:v libx264 -g " + std::to_string(gop) + " -pix_fmt yuv420p '" + p.string() + "' </dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command for fixtures and expected values; returns its standard output.
inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

}  // namespace mirrowdale::services::fixtures
