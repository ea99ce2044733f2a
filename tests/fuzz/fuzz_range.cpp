// The Range header against a file of any size: the first eight bytes are the size, the rest the
// header. A range that is served lies inside the file, first byte before last.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "server/static_files.hpp"

using namespace mirrowdale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    // Small sizes are the interesting edges; keep most inputs near them.
    if (data[0] & 1) file_size %= 4096;
    std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
    auto range = server::parse_range(header, file_size);
    if (auto* r = std::get_if<server::SingleRange>(&range)) {
        if (r->first > r->last || r->last >= file_size) std::abort();
    }
    return 0;
}
