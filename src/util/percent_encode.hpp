#pragma once
// Percent-encoding of query values in the URLs the API hands out: ASCII letters, digits and
// "-", ".", "_", "~" pass; every other byte becomes "%" and two upper-case hexadecimal digits.

#include <string>
#include <string_view>

namespace mirrowdale::util {

std::string percent_encode(std::string_view text);

}  // namespace mirrowdale::util
