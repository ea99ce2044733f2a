/*
 * Checks and repairs UTF-8, and holds small helpers for hex text, lower case and path tests. Both
 * UTF-8 functions walk their input from the front through one shared sequence check: validation
 * stops at the first bad sequence, while the lossy decoder writes U+FFFD in its place and goes on.
 * No state is kept between calls.
 */
#include "services/lada/text.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>

namespace mirrowdale::services::lada {

namespace {

// Length of the valid sequence starting at `i`, or 0 when the byte there starts none; `maximal`
// receives the length of the longest valid prefix (at least 1) for the replacement.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& maximal) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(i);
    maximal = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out: they could only spell in two bytes what fits in one.
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // E0 and F0 narrow the second byte to keep out overlong forms, ED to keep out surrogates,
        // F4 to stay within U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t c = b(i + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return 0;
        // Raised only after byte k has passed: E2 82 41 ends with 2, so the decoder replaces E2 82
        // by one U+FFFD and reads 41 afresh as "A".
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t n = sequence_length(bytes, i, maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t n = sequence_length(bytes, i, maximal);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // At least 1, so the loop moves on even when the lead byte itself is bad.
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string hex_lower(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Without the inner cast a byte from 0x80 up could reach tolower as a negative value, which is
    // undefined.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace mirrowdale::services::lada
