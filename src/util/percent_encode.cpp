/*
 * Builds the result one byte at a time, so every byte of a multi-byte UTF-8 character is judged on
 * its own.
 */
#include "util/percent_encode.hpp"

namespace mirrowdale::util {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so 0xE9 gives kHex indexes 14 and 9; a signed char would go negative.
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace mirrowdale::util
