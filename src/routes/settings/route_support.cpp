/*
 * Bounds what a settings write may store and holds small value helpers for the section routes.
 * `write_bounded_section` moves the work to the blocking pool and takes the file lock there;
 * `write_bounded_section_now` then builds the tree the write would leave, has
 * `settings_size_refusal` judge it, and only then calls the writer. Failures travel back as ready
 * HTTP responses in the error side of `SectionWrite`.
 */
#include "routes/settings/route_support.hpp"

#include <algorithm>
#include <limits>

#include "db/settings_store.hpp"
#include "server/api_error.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::settings {

namespace {

std::size_t compact_size(const json& value) {
    // Measures UTF-8 bytes, since non-ASCII characters are not escaped. The `replace` handler
    // keeps invalid UTF-8 from throwing in the middle of a check.
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

}  // namespace

std::optional<std::string> settings_size_refusal(const json& before, const json& after) {
    if (!after.is_object()) return std::nullopt;
    for (const auto& [key, section] : after.items()) {
        if (before.is_object()) {
            auto old = before.find(key);
            // An unchanged section is skipped whatever its size, so one that is already too large
            // does not block writes to the others.
            if (old != before.end() && *old == section) continue;
        }
        if (compact_size(section) > kSettingsSectionLimit)
            return fmt::format("Settings section '{}' is too large (at most {} bytes)", key, kSettingsSectionLimit);
    }
    const std::size_t grown = compact_size(after);
    // With a limit of 1,048,576, a tree going from 1,100,000 bytes to 1,090,000 passes and one
    // going to 1,100,001 is refused. The old tree is measured only when the new one is over the
    // limit.
    if (grown > kSettingsTreeLimit && grown > compact_size(before))
        return fmt::format("Settings are too large (at most {} bytes)", kSettingsTreeLimit);
    return std::nullopt;
}

http::Response too_large_response(std::string message) {
    // The error type has no kind of its own for this status: the body is the usual error form.
    auto response = server::api_error_response(ApiError::bad_request(std::move(message)));
    response.status = 413;
    return response;
}

SectionWrite write_bounded_section_now(const std::filesystem::path& dir, const std::string& name, const json& updates) {
    const json before = db::settings::read_settings_file(dir);
    // A file that holds no object is the writer's own refusal, below.
    if (before.is_object()) {
        json after = before;
        // `before` is const, and indexing a const object with an absent key is undefined, so
        // `contains` has to come first.
        const json stored = before.contains(name) ? before[name] : json::object();
        after[name] = db::settings::merge_settings_defaults(stored, updates);
        if (auto refused = settings_size_refusal(before, after))
            return std::unexpected(too_large_response(std::move(*refused)));
    }
    // The writer gets the directory and the updates, not the `after` built above, which served the
    // check alone. The caller's lock is what keeps the file the same between the two steps.
    auto written = db::settings::update_settings_section(dir, name, updates);
    if (!written) return std::unexpected(server::api_error_response(writer_error(std::move(written.error()))));
    return std::move(*written);
}

asio::awaitable<SectionWrite> write_bounded_section(const state::AppState& state, std::string name, json updates) {
    // The lambda owns its copies of the path, name and updates, so it does not depend on the
    // coroutine's variables while it runs on another thread.
    auto work = [dir = state->data_dir, name = std::move(name), updates = std::move(updates)]() -> SectionWrite {
        // Held across the size check and the write, so that what is checked is what is written.
        auto lock = db::settings::lock_settings_file();
        return write_bounded_section_now(dir, name, updates);
    };
    auto joined = co_await util::blocking(std::move(work));
    // Two layers of result: this one tells that the work itself failed to complete and becomes an
    // internal error; a size refusal or writer error is inside `*joined` and passes through
    // unchanged.
    if (!joined) co_return std::unexpected(server::api_error_response(ApiError::internal(std::move(joined.error()))));
    co_return std::move(*joined);
}

std::optional<std::int64_t> exact_integer(const json& value) {
    // Unsigned goes first because `is_number_integer` is also true for unsigned values;
    // 9223372036854775808 would otherwise wrap to a negative number. A floating 5.0 gives nothing.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

json clamped_float(const json& number, double low, double high) {
    // `number` must already be known to be a JSON number, as `get` throws for other types, and
    // `low` must not exceed `high`.
    return json(std::clamp(number.get<double>(), low, high));
}

}  // namespace mirrowdale::routes::settings

namespace mirrowdale::routes::settings {

json without_pin_hash(json family_section) {
    if (!family_section.is_object()) return family_section;
    auto hash = family_section.find("pin_hash");
    // Worked out before the erase, which invalidates `hash`. A missing, empty or non-string hash
    // gives false, and the result overwrites any `has_pin` already in the section.
    bool has_pin = hash != family_section.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
    family_section.erase("pin_hash");
    family_section["has_pin"] = has_pin;
    return family_section;
}

}  // namespace mirrowdale::routes::settings
