#pragma once
// What the settings routes share: the section reader and writer of the state, the allowed-value
// checks, and the small value checks their bodies go through.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"
#include "state/settings_section.hpp"
#include "util/name_list.hpp"

namespace mirrowdale::routes::settings {

using state::read_section;
using state::write_section;
using state::writer_error;
using util::is_one_of;
using util::joined_names;

// An integer JSON number that fits a signed 64-bit integer; nothing for every other value.
std::optional<std::int64_t> exact_integer(const json& value);

// A JSON number (integer or floating) read as a double, raised to `low` and lowered to `high`,
// stored as a floating-point number.
json clamped_float(const json& number, double low, double high);

}  // namespace mirrowdale::routes::settings

namespace mirrowdale::routes::settings {

// A `family_mode` section as clients see it: `pin_hash` replaced by `has_pin` (a non-empty
// string is stored).  Anything other than an object is left as it is.
json without_pin_hash(json family_section);

}  // namespace mirrowdale::routes::settings
