/*
 * Parses JSON text with errors reduced to plain strings, and reads typed fields out of one object.
 * FieldReader::of admits only objects; the accessors then look keys up through find and build
 * their messages with missing and invalid, which name both key and record. A value of the wrong
 * type is an error and is not converted. The optional accessors differ in how they treat null, so
 * check the one you call.
 */
#include "services/lada/strict_json.hpp"

#include <fmt/format.h>

#include "util/strict_json.hpp"

namespace mirrowdale::services::lada {

using nlohmann::json;

std::expected<json, std::string> parse_strict_json(std::string_view text, const MapKeyRule& map_key) {
    auto value = util::parse_strict_json(text, {.map_key = map_key});
    if (value) return std::move(*value);
    // For a repeated key the detail is put into a message as the field's name; for the other kinds
    // it already serves as the message.
    if (value.error().kind == util::StrictJsonError::Kind::DuplicateKey)
        return std::unexpected(fmt::format("duplicate field `{}`", value.error().detail));
    return std::unexpected(std::move(value.error().detail));
}

std::expected<FieldReader, std::string> FieldReader::of(const json& value, std::string record) {
    // Without this check an array or a number would be reported as lacking its fields and not as
    // the wrong type.
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: expected struct {}", record));
    return FieldReader(value, std::move(record));
}

// A null pointer means that the key is absent. A key that holds JSON null gives a valid pointer to
// a null value, so callers that accept null test for both.
const json* FieldReader::find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::string FieldReader::missing(std::string_view key) const {
    return fmt::format("missing field `{}` in {}", key, record_);
}

std::string FieldReader::invalid(std::string_view key, std::string_view expected) const {
    return fmt::format("invalid type for `{}` in {}: expected {}", key, record_, expected);
}

// Checks presence only; a null value passes, and its type is left to the caller.
std::expected<const json*, std::string> FieldReader::required(std::string_view key) const {
    const json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    return value;
}

std::expected<std::string, std::string> FieldReader::string(std::string_view key) const {
    const json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    if (!value->is_string()) return std::unexpected(invalid(key, "a string"));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> FieldReader::optional_string(std::string_view key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(invalid(key, "a string or null"));
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::uint64_t, std::string> FieldReader::u64(std::string_view key) const {
    const json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    // The second test admits signed integers that are not negative, such as those stored from a
    // C++ int. Both -1 and 1.0 are refused, the latter because it is held as a floating-point
    // number.
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return std::unexpected(invalid(key, "u64"));
    return value->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> FieldReader::u32(std::string_view key) const {
    auto wide = u64(key);
    // u64 would name its own type in the message, so for a key that is present the error is
    // rebuilt to say u32.
    if (!wide) return std::unexpected(find(key) ? invalid(key, "u32") : wide.error());
    // Checked before the cast, which would wrap: 4294967295 is accepted, while 4294967296 would
    // turn into 0.
    if (*wide > 0xFFFFFFFFULL) return std::unexpected(invalid(key, "u32"));
    return static_cast<std::uint32_t>(*wide);
}

std::expected<std::optional<std::uint64_t>, std::string> FieldReader::optional_u64(std::string_view key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    auto read = u64(key);
    if (!read) return std::unexpected(read.error());
    return std::optional<std::uint64_t>(*read);
}

std::expected<bool, std::string> FieldReader::boolean(std::string_view key) const {
    const json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    if (!value->is_boolean()) return std::unexpected(invalid(key, "a boolean"));
    return value->get<bool>();
}

// Unlike the other optional accessors, this one treats null as an error; only an absent key gives
// an empty result.
std::expected<std::optional<bool>, std::string> FieldReader::optional_boolean(std::string_view key) const {
    const json* value = find(key);
    if (!value) return std::optional<bool>();
    if (!value->is_boolean()) return std::unexpected(invalid(key, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

// The flag decides only what absence means: an error, or an empty list. A value that is present
// must be an array even when the list is not required, so null fails, and one element that is not
// a string fails the whole list.
std::expected<std::vector<std::string>, std::string> FieldReader::strings(std::string_view key, bool required) const {
    const json* value = find(key);
    if (!value) {
        if (required) return std::unexpected(missing(key));
        return std::vector<std::string>{};
    }
    if (!value->is_array()) return std::unexpected(invalid(key, "a sequence of strings"));
    std::vector<std::string> out;
    for (const auto& element : *value) {
        if (!element.is_string()) return std::unexpected(invalid(key, "a sequence of strings"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace mirrowdale::services::lada
