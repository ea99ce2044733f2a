#include "support/files.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <utility>

namespace mirrowdale::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_media(const std::filesystem::path& path, std::string_view bytes) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside a mark: "II*\0"s is four bytes long. The mp4 and
    // mov marks are split in two because the f of ftyp is a hex digit and would otherwise be read
    // as part of \x18.
    static const std::pair<std::string_view, std::string> kMarks[] = {
        {".png", "\x89PNG\r\n\x1a\n"s},
        {".jpg", "\xff\xd8\xff"s},
        {".jpeg", "\xff\xd8\xff"s},
        {".gif", "GIF89a"s},
        {".webp", "RIFF\0\0\0\0WEBP"s},
        {".bmp", "BM"s},
        {".tif", "II*\0"s},
        {".tiff", "II*\0"s},
        {".mp4",
         "\0\0\0\x18"
         "ftyp"s},
        {".mov",
         "\0\0\0\x18"
         "ftyp"s},
        {".mkv", "\x1a\x45\xdf\xa3"s},
        {".webm", "\x1a\x45\xdf\xa3"s},
        {".avi", "RIFF\0\0\0\0AVI "s},
    };
    std::string extension = path.extension().string();
    // Lower-casing lets PHOTO.JPG find the .jpg mark.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string content;
    for (const auto& [name, mark] : kMarks)
        if (name == extension) content = mark;
    content += bytes;
    write_file(path, content);
}

}  // namespace mirrowdale::testing
