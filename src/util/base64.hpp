#pragma once
// Base64 in the two forms the system reads and writes: the standard alphabet with "=" padding, and
// the URL alphabet ("-", "_") without padding, as tokens, secrets and signatures travel.  Readers
// are strict: white space, a wrong alphabet, missing or extra padding and non-zero bits left over
// in the last character are refused, so that every byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::util {

std::string encode_base64(std::string_view bytes);
std::string encode_base64url(std::string_view bytes);

// Standard alphabet, padding to a multiple of four required.
std::optional<std::string> decode_base64(std::string_view text);
// URL alphabet, no padding.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace mirrowdale::util
