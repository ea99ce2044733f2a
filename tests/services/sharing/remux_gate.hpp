#pragma once
// A gate in front of the real ffmpeg for the share stream tests: every remux notes its start, then
// waits while the gate is held (20 seconds at most) before it runs ffmpeg itself, at its own pace
// or held back to a multiple of the clip's playing speed. Remuxes of short clips then stay
// running for as long as a test needs to look at them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "services/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::testing {

class RemuxGate {
public:
    // With `speed`, the remux reads its file at that many times its playing speed, so that a
    // remux of a clip of some seconds runs for a while after it has written its first segments.
    explicit RemuxGate(std::optional<double> speed = std::nullopt) : folder_("mirrowdale-remux-gate") {
        services::fixtures::write_script(
            program(), fmt::format("touch '{0}/started.'$$\n"
                                   "i=0\n"
                                   "while [ -e '{0}/hold' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i + 1)); done\n"
                                   "exec ffmpeg {1}\"$@\"\n",
                                   folder_.path().string(), speed ? fmt::format("-readrate {} ", *speed) : ""));
    }
    // Let go, so that no remux waits for a test that has ended.
    ~RemuxGate() { release(); }

    std::string program() const { return (folder_ / "ffmpeg").string(); }
    void hold() { std::ofstream(folder_ / "hold") << "held"; }
    void release() {
        std::error_code ec;
        std::filesystem::remove(folder_ / "hold", ec);
    }
    // How many remuxes have started.
    std::size_t started() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
            if (entry.path().filename().string().starts_with("started.")) ++count;
        return count;
    }
    // Whether `count` remuxes have started within 20 seconds.
    bool wait_started(std::size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            if (started() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    TempDir folder_;
};

}  // namespace mirrowdale::testing
