#pragma once
// The allowed values of a request field, as the routes check them and as their refusals list them.

#include <span>
#include <string>
#include <string_view>

namespace mirrowdale::util {

// "a, b, c".
std::string joined_names(std::span<const std::string_view> names);
bool is_one_of(std::string_view value, std::span<const std::string_view> names);

}  // namespace mirrowdale::util
