#pragma once
// Range checks for integers read from SQLite (always 64-bit) before they are answered as the
// 32-bit numbers the API promises.

#include <cstdint>
#include <limits>

namespace mirrowdale::util {

constexpr bool fits_int32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace mirrowdale::util
