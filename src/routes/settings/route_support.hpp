#pragma once
// What the settings routes share: the section reader and writer of the state, the allowed-value
// checks, and the small value checks their bodies go through.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

// The most one stored section of settings.json may hold, and the whole file, as compact JSON.
// Sections keep keys they do not define, so without a bound any writer could grow the file,
// which every settings read loads and answers, without end.
inline constexpr std::size_t kSettingsSectionLimit = 65'536;
inline constexpr std::size_t kSettingsTreeLimit = 1'048'576;

// Why a write that turns the stored tree `before` into `after` stores too much: a section it
// changes is over `kSettingsSectionLimit`, or it grows the tree over `kSettingsTreeLimit`;
// nothing when it fits.  What is already stored is never refused on its own, so a file that is
// already larger still takes changes that shrink or keep it.
std::optional<std::string> settings_size_refusal(const json& before, const json& after);

// The refusal of a write that stores too much: 413 with {"detail": message}.
http::Response too_large_response(std::string message);

// What a section write answers: the section over its defaults, or the refusal to send.
using SectionWrite = std::expected<json, http::Response>;

// Blocking, with the settings file's lock held by the caller: the size check of merging
// `updates` over the stored section `name`, as `update_settings_section` merges it, then the
// write.  Nothing is written when the check refuses.
SectionWrite write_bounded_section_now(const std::filesystem::path& dir, const std::string& name, const json& updates);

// `write_bounded_section_now` under the lock, on the blocking pool.
asio::awaitable<SectionWrite> write_bounded_section(const state::AppState& state, std::string name, json updates);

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
