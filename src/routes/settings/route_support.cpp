#include "routes/settings/route_support.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/settings_store.hpp"
#include "state/app_state.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::settings {

asio::awaitable<ApiResult<json>> read_section(const state::AppState& state, std::string name) {
    auto work = [dir = state->data_dir, name = std::move(name)]() -> ApiResult<json> {
        return db::settings::get_settings_section(dir, name);
    };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

asio::awaitable<ApiResult<json>> write_section(const state::AppState& state, std::string name, json updates) {
    auto work = [dir = state->data_dir, name = std::move(name), updates = std::move(updates)]() -> ApiResult<json> {
        auto written = db::settings::update_settings_section(dir, name, updates);
        if (!written) return std::unexpected(writer_error(std::move(written.error())));
        return std::move(*written);
    };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

ApiError writer_error(std::string message) { return ApiError::internal(std::move(message)); }

std::string joined_names(std::span<const std::string_view> names) { return fmt::format("{}", fmt::join(names, ", ")); }

bool is_one_of(std::string_view value, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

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
