#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes. Tests put their real SQLite files and library folders here.

#include <filesystem>

namespace mirrowdale::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace mirrowdale::testing
