#pragma once
// Percent-encoding of a text placed in a URL's query: ASCII letters, digits and '-' stay as they
// are; every other byte becomes '%' and two upper-case hexadecimal digits.

#include <string>
#include <string_view>

namespace mirrowdale::util {

std::string percent_encode(std::string_view text);

}  // namespace mirrowdale::util
