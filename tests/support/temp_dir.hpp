#pragma once
// A fresh, empty folder for one test, removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace mirrowdale::testing {

class TempDir {
public:
    // Creates "<system temp>/<prefix>-XXXXXX"; aborts the test run if that is impossible.
    explicit TempDir(std::string_view prefix = "mirrowdale-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace mirrowdale::testing
