/*
 * Creates a uniquely named folder under the system's temporary directory, hands out paths inside
 * it and deletes the whole tree on destruction.
 */
#pragma once
// A fresh folder for one test, removed with its contents afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace mirrowdale::shell_logic::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-shell-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside pattern itself. On failure path_ stays empty, and the
        // destructor then removes nothing.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace mirrowdale::shell_logic::testing
