/*
 * Converts between bytes and base64 in two forms: the standard alphabet with padding and the
 * URL-safe one without. One encoder serves both; decode_base64 checks and strips the padding, then
 * shares decode_unpadded with the URL-safe form. Decoding is strict: a character outside the
 * alphabet, whitespace included, gives nothing.
 */
#include "util/base64.hpp"

#include <cstdint>

namespace mirrowdale::util {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        // Three bytes make 24 bits, read as four groups of six from the top: "Man" gives 19, 22,
        // 5, 46, which is "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        // One leftover byte gives two characters and "==", two give three and "=": "M" becomes
        // "TQ==".
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

int value_of(char c, std::string_view alphabet) {
    auto pos = alphabet.find(c);
    return pos == std::string_view::npos ? -1 : int(pos);
}

// Decodes unpadded characters of `alphabet`; a leftover of one character, or set bits beyond the
// last whole byte, are refused.
std::optional<std::string> decode_unpadded(std::string_view text, std::string_view alphabet) {
    // A single leftover character holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c, alphabet);
        if (v < 0) return std::nullopt;
        // Older bits are never cleared; they shift out of the top, and only the lowest `bits` bits
        // still count.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // "TQ" leaves four zero bits and passes; "TR" would give the same byte but leaves 0001, so it
    // is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string encode_base64url(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string_view body = text.substr(0, text.size() - padding);
    // At most two "=" are stripped, so the third in "T===" is still in the body and is refused
    // here.
    if (body.find('=') != std::string_view::npos) return std::nullopt;
    // With the padding gone the body must leave exactly `padding` characters short of a group.
    if ((body.size() + padding) % 4 != 0 || (padding > 0 && body.size() % 4 == 0)) return std::nullopt;
    return decode_unpadded(body, kStandard);
}

// Padded text is refused, as "=" is not in the alphabet.
std::optional<std::string> decode_base64url(std::string_view text) { return decode_unpadded(text, kUrlSafe); }

}  // namespace mirrowdale::util
