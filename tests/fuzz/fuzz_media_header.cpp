// What the importer reads of a file before it is kept: the format its first bytes announce and
// the dimensions from its header, through the image library, under each image extension. The
// first input byte picks the extension, the rest is the file. The file lives in memory-backed
// storage when the machine has it.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "services/media/image_decoding.hpp"
#include "services/media/media_signature.hpp"
#include "util/log.hpp"

using namespace mirrowdale;

namespace {

constexpr std::array<std::string_view, 8> kExtensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff"};

std::filesystem::path scratch_folder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    auto folder = base / ("mirrowdale-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, ec);
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    util::log::set_level(util::log::Level::Error);
    return services::ensure_image_library() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const auto folder = scratch_folder();
    const auto extension = kExtensions[data[0] % kExtensions.size()];
    const auto file = folder / ("input." + std::string(extension));
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // An empty file makes libvips' GIF and WebP loaders abort the process (an assertion in its
    // source reader) rather than fail. The importer must refuse such files before any decoder
    // runs; until it does they are left out here, so that other findings are not hidden behind it.
    if (bytes.empty()) return 0;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    (void)services::detect_media_signature(bytes.substr(0, services::kSignatureBytes));
    auto dims = services::read_image_dimensions(file);
    if (dims && (dims->first == 0 || dims->second == 0)) std::abort();
    return 0;
}
