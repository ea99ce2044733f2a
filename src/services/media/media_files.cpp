/*
 * Decides from the bytes of a file's name whether it is an image or video to take in. The path
 * functions build on one another: the last component gives the raw extension, that is lower-cased,
 * and the result is looked up in fixed lower-case lists. Lower-casing decodes, lowers and
 * re-encodes one code point at a time, and an ill-formed sequence fails the whole text.
 * `is_supported_media_name` reaches the same decision straight from the bytes of a bare name, so a
 * change to the rules has to be made in both forms. The one thing kept between calls is the locale
 * handle, made on first use.
 */
#include "services/media/media_files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace mirrowdale::services {
namespace {

// Holds exactly the entries of the two lists below. An extension added here alone would be
// accepted but treated neither as an image in the multi-dot rule nor as a video.
constexpr std::array<std::string_view, 13> kSupported = {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif", "webm", "mp4", "mov", "avi", "mkv"};

constexpr std::array<std::string_view, 8> kImageExtensions = {"jpeg", "webp", "tiff", "png",
                                                             "jpg",  "gif",  "bmp",  "tif"};

constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "webm"};

// Compares byte for byte, so `value` must already be lower-case.
bool contains(std::span<const std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Decodes one code point starting at `i`, advancing `i`; nothing on an ill-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could turn negative and
    // pass the ASCII test below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. C0 80 decodes to 0, which is below 0x80, and
    // so is refused as overlong.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up ends here.
        return std::nullopt;
    }
    // Checked before the loop so that no byte past the end is read. `i` stays unchanged on every
    // failure.
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 89 gives 0x03, then 0x03 << 6 | 0x09 = 0xC9.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// The reverse of `decode_one`, without its range checks: 0xE9 becomes C3 A9.
void encode_one(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The C.UTF-8 locale carries the Unicode case tables; without it only ASCII is lowered.
locale_t unicode_ctype() {
    // Made once even when threads race for it. A failed `newlocale` leaves a null handle that is
    // kept too, so the ASCII-only fallback then lasts for the whole process.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return loc;
}

// `towlower_l` answers a single code point, so the letter that lowers to two is handled before it.
// With the locale, C3 89 becomes C3 A9; without it, the bytes stay as they are.
void lower_one(char32_t cp, std::string& out) {
    if (cp == 0x130) {  // Capital I with dot above lowers to two code points.
        out += "i\xCC\x87";
        return;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        return;
    }
    locale_t loc = unicode_ctype();
    encode_one(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
}

bool is_current_dir(std::string_view c) { return c == "."; }

}  // namespace

std::span<const std::string_view> supported_media_extensions() { return kSupported; }

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!decode_one(text, i)) return false;
    }
    return true;
}

std::optional<std::string> utf8_lowercase(std::string_view text) {
    std::string out;
    // Only a starting size: the result can be longer, as U+0130 grows from two bytes to three.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode_one(text, i);
        if (!cp) return std::nullopt;
        lower_one(*cp, out);
    }
    return out;
}

// Walks the text itself because `path::filename` would answer "." for "a/b/." and an empty name
// for "a/b/". For "a/b/." the last part is ".", the text shrinks to "a/b", and "b" is returned.
std::optional<std::string> last_path_component(const std::filesystem::path& path) {
    std::string_view s = path.native();
    // Walk back over trailing separators and "." components, which name no file of their own.
    while (!s.empty()) {
        if (s.back() == '/') {
            s.remove_suffix(1);
            continue;
        }
        auto slash = s.rfind('/');
        std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
        if (is_current_dir(last) && slash != std::string_view::npos) {
            s = s.substr(0, slash);
            continue;
        }
        // A ".." ends the walk instead of being resolved, so "a/.." has no name.
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        return std::string(last);
    }
    return std::nullopt;
}

std::optional<std::string> raw_extension(const std::filesystem::path& path) {
    auto name = last_path_component(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    // For "photo." the start equals the length, which `substr` allows; the empty extension it
    // gives is in no list.
    return name->substr(dot + 1);
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
    auto ext = raw_extension(path);
    if (!ext) return std::nullopt;
    return utf8_lowercase(*ext);
}

bool has_multi_dot_image_name(const std::filesystem::path& path) {
    auto name = last_path_component(path);
    // A name that is not valid UTF-8 is not counted as multi-dot, however many dots it holds.
    if (!name || !is_valid_utf8(*name)) return false;
    auto ext = lowercase_extension(path);
    if (!ext || !contains(kImageExtensions, *ext)) return false;
    auto lowered = utf8_lowercase(*name);
    return lowered && std::count(lowered->begin(), lowered->end(), '.') >= 2;
}

bool is_supported_media_file(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    // "a.b.mp4" passes and "a.b.png" does not, since the dot rule looks at image extensions only.
    return ext && contains(kSupported, *ext) && !has_multi_dot_image_name(path);
}

bool is_supported_media_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto ext = name.substr(dot + 1);
    // Every supported extension is ASCII and at most four letters long; other ASCII ones are not
    // supported whatever their case, while other bytes take the full Unicode rules.
    std::array<char, 4> lowered{};
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const auto c = static_cast<unsigned char>(ext[i]);
        // Some non-ASCII letters lower to ASCII ones: the Kelvin sign U+212A becomes "k", so an
        // "mkv" spelt with it needs the full rules.
        if (c >= 0x80) return is_supported_media_file(std::filesystem::path(std::string(name)));
        // Keeps the write below inside the four-byte buffer; "jpegs" stops at its fifth letter.
        if (i >= lowered.size()) return false;
        lowered[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    // The loop has ended only with at most four bytes, so the view fits the buffer. An empty
    // extension gives an empty view, which is in no list.
    const std::string_view lower(lowered.data(), ext.size());
    if (!contains(kSupported, lower)) return false;
    // A multi-dot image name: lower-casing neither adds nor removes a dot.
    return !(contains(kImageExtensions, lower) && is_valid_utf8(name) &&
             std::count(name.begin(), name.end(), '.') >= 2);
}

std::span<const std::string_view> video_extensions() { return kVideoExtensions; }

bool is_video_file(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    return ext && contains(kVideoExtensions, *ext);
}

}  // namespace mirrowdale::services
