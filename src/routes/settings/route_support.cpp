#include "routes/settings/route_support.hpp"

#include <algorithm>
#include <limits>

namespace mirrowdale::routes::settings {

std::optional<std::int64_t> exact_integer(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

json clamped_float(const json& number, double low, double high) {
    return json(std::clamp(number.get<double>(), low, high));
}

}  // namespace mirrowdale::routes::settings

namespace mirrowdale::routes::settings {

json without_pin_hash(json family_section) {
    if (!family_section.is_object()) return family_section;
    auto hash = family_section.find("pin_hash");
    bool has_pin = hash != family_section.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
    family_section.erase("pin_hash");
    family_section["has_pin"] = has_pin;
    return family_section;
}

}  // namespace mirrowdale::routes::settings
