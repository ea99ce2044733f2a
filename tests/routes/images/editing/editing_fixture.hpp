#pragma once
// A running server over a primary library with one watched directory, and JSON calls to it, for
// the editing, curation and batch route tests.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {

inline HttpReply send_json(std::uint16_t port, const std::string& method, const std::string& target,
                           const nlohmann::json& body) {
    return http_call(port, make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

// Hidden files an adjustment or a render leaves beside an image or in a folder.
inline std::vector<std::string> hidden_files(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().filename());
    return found;
}

class EditingRoute : public ::testing::Test {
protected:
    void SetUp() override { dir = lib.add_directory("photos"); }

    // Every picture has content of its own unless a source is given.
    std::int64_t import_picture(const std::string& name, std::string source = "") {
        if (source.empty()) source = fmt::format("testsrc=size=64x48,hue=h={}", 25 * ++pictures_);
        auto path = lib.folder("photos") / name;
        make_picture(path, source);
        return lib.import(path, dir);
    }
    std::string location() const { return fmt::format("?library_id=primary&directory_id={}", dir); }
    std::string path_of(std::int64_t image) {
        return lib.text(dir, fmt::format("SELECT original_path FROM image_files WHERE image_id = {}", image));
    }

    RunningServer server;
    MediaLibrary lib{server.state()};
    std::int64_t dir = 0;
    int pictures_ = 0;
};

}  // namespace mirrowdale::testing
