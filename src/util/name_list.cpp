/*
 * Joins and searches name lists; matching is exact and case-sensitive, and an empty list gives
 * empty text and matches nothing.
 */
#include "util/name_list.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace mirrowdale::util {

std::string joined_names(std::span<const std::string_view> names) { return fmt::format("{}", fmt::join(names, ", ")); }

bool is_one_of(std::string_view value, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace mirrowdale::util
