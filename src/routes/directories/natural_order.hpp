#pragma once
// The natural order of directory names: case folded by the full Unicode lower-case mapping, runs
// of ASCII digits compared by value, so "img2" comes before "img10" and "Album" before both.
// Text runs sort before number runs; "007" and "7" are equal.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirrowdale::routes::directories {

// One run of a name's key: text (lower-cased UTF-8) or a number (0 when over 64 bits).
using NameRun = std::variant<std::string, std::uint64_t>;

std::vector<NameRun> natural_sort_key(std::string_view name);

// Negative, zero or positive as `a` sorts before, with or after `b`.
int natural_name_order(std::string_view a, std::string_view b);

}  // namespace mirrowdale::routes::directories
