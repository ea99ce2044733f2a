#pragma once
// Unicode text services over UTF-8: the full default lower-case mapping (multi-character mappings
// and the final-sigma rule included) and the White_Space property.  Texts that are plain ASCII
// take a fast path; others go through ICU.  Invalid UTF-8 never fails: a malformed sequence is
// kept byte for byte where ASCII and replaced by U+FFFD otherwise.

#include <string>
#include <string_view>

namespace mirrowdale::util {

// The whole text lower-cased by the Unicode default case mapping (no locale tailoring).
std::string unicode_lower(std::string_view text);

// Whether `unicode_lower` gives another text than folding the ASCII letters alone would (what
// SQLite's LOWER does): never for plain ASCII.
bool unicode_lower_differs_from_ascii(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without leading and trailing characters of the White_Space property.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace mirrowdale::util
