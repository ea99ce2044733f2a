#pragma once
// Where a content's thumbnail lies in a library, as text: for the request path of a thumbnail,
// which builds it for every answer and only hands it to system calls, a `std::filesystem::path`
// (which splits its text into parts on every construction) costs more than the file look itself.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::services {

// root/thumbnails/{name}: the name is "{}.webp" of the first 16 characters of the hash (all of
// a shorter one), as `thumbnail_file_name` forms it; a root that ends in '/' gets no second one.
inline std::string thumbnail_location(const std::filesystem::path& library_root, std::string_view file_hash) {
    static constexpr std::string_view kFolder = "thumbnails/";
    static constexpr std::string_view kExtension = ".webp";
    const std::string& root = library_root.native();
    const std::string_view name = file_hash.substr(0, 16);
    std::string location;
    location.reserve(root.size() + 1 + kFolder.size() + name.size() + kExtension.size());
    location += root;
    if (!location.empty() && location.back() != '/') location += '/';
    location += kFolder;
    location += name;
    location += kExtension;
    return location;
}

}  // namespace mirrowdale::services
