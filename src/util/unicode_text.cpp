/*
 * Lower-cases, trims and repairs UTF-8 text. Lower-casing of non-ASCII text goes from UTF-8 to
 * UTF-16, through ICU's case mapping and back again, and falls back to ASCII folding when ICU
 * reports a failure. The comparison with ASCII folding is built on that same path. Trimming and
 * repair walk the bytes directly and share no state with it.
 */
#include "util/unicode_text.hpp"
#include "util/ascii_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace mirrowdale::util {
namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    if (is_ascii(text)) return ascii_lower(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // The measuring call above has no buffer and so ends in U_BUFFER_OVERFLOW_ERROR. ICU functions
    // do nothing when handed a failing status, so it has to be cleared before the converting call.
    status = U_ZERO_ERROR;
    std::vector<UChar> wide(static_cast<std::size_t>(wide_length) + 1);
    u_strFromUTF8WithSub(wide.data(), wide_length + 1, &wide_length, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return ascii_lower(text);

    // Lower-casing can lengthen a text (U+0130 becomes two units); ICU says how much room it needs.
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                          wide_length, "", &status);
    // On overflow lowered_length holds the full length needed, so one retry at that size is
    // enough.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lowered.resize(static_cast<std::size_t>(lowered_length) + 1);
        status = U_ZERO_ERROR;
        lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length,
                                      "", &status);
    }
    if (U_FAILURE(status)) return ascii_lower(text);

    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_length, lowered.data(), lowered_length, &status);
    std::string out(static_cast<std::size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, &out_length, lowered.data(), lowered_length, &status);
    // out has exactly out_length bytes, which leaves no room for a terminating NUL. ICU reports
    // that as a warning, and the text is still complete.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return ascii_lower(text);
    return out;
}

bool unicode_lower_differs_from_ascii(std::string_view text) {
    if (is_ascii(text)) return false;
    return unicode_lower(text) != ascii_lower(text);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // c is negative for an ill-formed sequence, so trimming stops there and the malformed
        // bytes stay in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // A text of white space alone has already moved start to length, so this loop is skipped and
    // the view is empty.
    while (end > start) {
        int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
        // continuation byte such as 0x82 gives 0.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size() && !(length == 2 && c < 0xC2) && !(c > 0xF4);
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (valid && length == 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Rejects overlong forms after 0xE0 and the surrogates U+D800 to U+DFFF after 0xED.
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (valid && length == 4) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Rejects overlong forms after 0xF0 and values above U+10FFFF after 0xF4.
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a text cut off after 0xE2 0x82 ends in two U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace mirrowdale::util
