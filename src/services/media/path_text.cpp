/*
 * Makes valid UTF-8 text out of raw path bytes, and looks for a whole component in a
 * slash-separated path.
 */
#include "services/media/path_text.hpp"

#include "services/media/media_files.hpp"

namespace mirrowdale::services {

std::string lossy_path_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length, 0 if it cannot start one: 0xE2 >> 4 is 0xE, so
        // 3.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len > 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skipping one byte only keeps what follows a broken lead: E2 41 becomes U+FFFD and
            // "A".
            ++i;
        }
    }
    return out;
}

bool has_path_component(std::string_view path, std::string_view name) {
    std::size_t start = 0;
    // With <=, the empty component after a trailing slash is compared too.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace mirrowdale::services
