#pragma once
// The width and height of a JPEG or PNG picture read straight from its first bytes (the block the
// content hash reads anyway), so that an import of a common picture needs neither a second read
// of the file nor the image decoder. Only plain, well-formed headers that lie wholly within the
// bytes are answered; anything unusual (other coding processes, a header beyond the bytes, a
// damaged header chunk) answers nothing, and the caller asks the image decoder, which has the
// last word on it. No state; any thread may call it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace mirrowdale::services {

// `extension` is the lower-cased extension of the file's name, which picks the format as the
// image decoder picks its reader; bytes of another format answer nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(std::string_view extension, std::string_view head);

}  // namespace mirrowdale::services
