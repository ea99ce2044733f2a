/*
 * Builds the escaped copy in one pass, byte by byte, with short escapes for common characters and
 * hex for other controls.
 */
#include "util/log_text.hpp"

#include <fmt/format.h>

namespace mirrowdale::util {

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass as below 0x20; unsigned,
        // 0xC3 is 195.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\x{:02x}", byte);
                else out += c;
        }
    }
    return out;
}

}  // namespace mirrowdale::util
