/*
 * Follows the segments of a JPEG or the chunks of a PNG through the bytes at hand, and gives the
 * size only when the structure holds up to the first scan or image data. Each walk compares its
 * position with the end of the bytes before it reads on, because `byte_at` does no check of its
 * own. A single doubt ends the walk with no answer.
 */
#include "services/import/header_size.hpp"

#include <array>

namespace mirrowdale::services {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The cast keeps bytes from 0x80 up positive: where char is signed, 0xFF would otherwise widen to
// 0xFFFFFFFF and spoil the shifts and comparisons.
std::uint32_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
// Most significant byte first, as both formats store numbers: 0x01 0x2C gives 300.
std::uint32_t be16(std::string_view bytes, std::size_t at) { return byte_at(bytes, at) << 8 | byte_at(bytes, at + 1); }
std::uint32_t be32(std::string_view bytes, std::size_t at) { return be16(bytes, at) << 16 | be16(bytes, at + 2); }

// The largest side the JPEG decoder accepts.
constexpr std::uint32_t kJpegMaxSide = 65'500;

// Markers up to the start of the first scan, as the JPEG decoder reads them for the header: one
// frame header of the baseline, extended or progressive process with 8-bit samples and 1, 3 or 4
// components, then a scan header.
std::optional<Size> jpeg_size(std::string_view b) {
    if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return std::nullopt;
    std::optional<Size> size;
    std::size_t at = 2;
    for (;;) {
        // A segment must end exactly where the next marker begins. Extra 0xFF bytes before a
        // marker are padding, so FF FF C0 is read as marker C0.
        if (at >= b.size() || byte_at(b, at) != 0xFF) return std::nullopt;
        while (at < b.size() && byte_at(b, at) == 0xFF) ++at;
        // Room is needed for the marker byte and the two length bytes after it.
        if (at + 3 > b.size()) return std::nullopt;
        const std::uint32_t marker = byte_at(b, at);
        // Standalone markers (a second start, an end, restarts) have no place before the first scan.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) return std::nullopt;
        const std::uint32_t length = be16(b, at + 1);
        const std::size_t body = at + 3;
        // The length counts its own two bytes but not the marker, so less than 2 is impossible.
        // The whole segment must lie within the bytes, which lets the branches below read its
        // body.
        if (length < 2 || at + 1 + length > b.size()) return std::nullopt;
        const std::size_t body_length = length - 2;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            // A second frame header would leave two sizes to choose from, so it answers nothing.
            if (size || body_length < 6) return std::nullopt;
            const std::uint32_t precision = byte_at(b, body);
            // The height is stored before the width.
            const std::uint32_t height = be16(b, body + 1);
            const std::uint32_t width = be16(b, body + 3);
            const std::uint32_t components = byte_at(b, body + 5);
            // Three bytes follow for each component: with 3 components the body is 6 + 9 = 15
            // bytes, a stored length of 17.
            if (precision != 8 || (components != 1 && components != 3 && components != 4) ||
                body_length != 6 + 3 * components)
                return std::nullopt;
            if (width == 0 || height == 0 || width > kJpegMaxSide || height > kJpegMaxSide) return std::nullopt;
            // Sums the blocks the components put in one coded unit. Sampling 0x22 is 2 by 2; with
            // two components at 0x11 the sum is 4 + 1 + 1 = 6, within the limit of 10.
            std::uint32_t blocks = 0;
            for (std::uint32_t c = 0; c < components; ++c) {
                const std::uint32_t sampling = byte_at(b, body + 6 + 3 * c + 1);
                const std::uint32_t h = sampling >> 4, v = sampling & 0x0F;
                if (h < 1 || h > 4 || v < 1 || v > 4) return std::nullopt;
                blocks += h * v;
            }
            if (blocks > 10) return std::nullopt;
            // Only remembered here; it is returned once a well-formed scan header follows.
            size = Size{width, height};
        } else if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return std::nullopt;  // another coding process: the decoder decides
        } else if (marker == 0xDA) {
            if (!size || body_length < 1) return std::nullopt;
            const std::uint32_t components = byte_at(b, body);
            if (components < 1 || components > 4 || body_length != 4 + 2 * components) return std::nullopt;
            return size;
        }
        // Steps over the marker byte and the segment, to where the next 0xFF must stand.
        at = at + 1 + length;
    }
}

// The check value PNG stores after a chunk, worked out a byte at a time. The table is built on the
// first call, which the language guards when several threads arrive at once.
std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Which depths are allowed depends on the colour type: 4 bits suit types 0 and 3 but not 2, and
// palette indices (type 3) stop at 8.
bool valid_png_depth(std::uint32_t colour, std::uint32_t depth) {
    switch (colour) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

// The decoders' default limit on either side.
constexpr std::uint32_t kPngMaxSide = 1'000'000;

// The signature, an image header chunk whose check value matches, and well-formed chunks up to
// the first image data chunk (after a palette, for a picture that needs one).
std::optional<Size> png_size(std::string_view b) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1A\n", 8);
    // 33 bytes are the signature (8) and the whole header chunk (4 length, 4 type, 13 data, 4
    // check value), so the fixed offsets below need no further test.
    if (!b.starts_with(kSignature) || b.size() < 33) return std::nullopt;
    if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
    // The check value covers the type and the data, 4 + 13 = 17 bytes from offset 12, but not the
    // length.
    if (crc32(b.substr(12, 17)) != be32(b, 29)) return std::nullopt;
    const std::uint32_t width = be32(b, 16), height = be32(b, 20);
    if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide) return std::nullopt;
    if (!valid_png_depth(byte_at(b, 25), byte_at(b, 24)) || byte_at(b, 26) != 0 || byte_at(b, 27) != 0 ||
        byte_at(b, 28) > 1)
        return std::nullopt;
    const bool needs_palette = byte_at(b, 25) == 3;
    bool palette = false;
    for (std::size_t at = 33;;) {
        // Only a chunk's length and type need to be at hand, so image data running past the bytes
        // still gives an answer.
        if (at + 8 > b.size()) return std::nullopt;
        const std::uint32_t length = be32(b, at);
        const std::string_view type = b.substr(at + 4, 4);
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
        if (type == "IDAT") return needs_palette && !palette ? std::nullopt : std::optional<Size>(Size{width, height});
        if (type == "PLTE") palette = true;
        if (type == "IHDR" || type == "IEND" || length > 0x7FFFFFFFu) return std::nullopt;
        // Twelve bytes of length, type and check value surround the data: a palette of 768 bytes
        // moves on by 780. The data passed over is not checked.
        at += 12 + static_cast<std::size_t>(length);
    }
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(std::string_view extension, std::string_view head) {
    if (extension == "jpg" || extension == "jpeg") return jpeg_size(head);
    if (extension == "png") return png_size(head);
    return std::nullopt;
}

}  // namespace mirrowdale::services
