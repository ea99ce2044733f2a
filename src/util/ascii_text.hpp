#pragma once
// Byte-wise ASCII helpers for protocol text (header values, media types, tokens), where only the
// ASCII letters fold and anything else is taken as it stands.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirrowdale::util {

// The text with its ASCII capitals lowered; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Printable ASCII or tab only: what a header value may carry.
inline bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        auto b = std::uint8_t(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace mirrowdale::util
