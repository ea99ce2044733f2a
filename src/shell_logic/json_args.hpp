#pragma once
// Reads IPC argument values out of JSON with the reader's own error texts ("invalid type: string
// \"a\", expected i64", "missing field `enabled`"). The dispatcher puts these causes inside its
// "invalid args" frame.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirrowdale::shell_logic {

template <class T>
using Read = std::expected<T, std::string>;

// How a JSON value is named in a reader error: "string \"abc\"", "integer `5`", "map", ….
std::string describe_json(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

Read<std::string> read_string(const nlohmann::json& v);
Read<bool> read_bool(const nlohmann::json& v);
Read<std::int64_t> read_i64(const nlohmann::json& v);
Read<std::uint64_t> read_u64(const nlohmann::json& v);
Read<std::int32_t> read_i32(const nlohmann::json& v);
Read<std::uint32_t> read_u32(const nlohmann::json& v);
Read<double> read_f64(const nlohmann::json& v);
Read<nlohmann::json> read_any(const nlohmann::json& v);
// Reads one of `words`, as an enum of unit variants would.
Read<std::string> read_word(const nlohmann::json& v, std::initializer_list<std::string_view> words);

// The reader chosen for each argument type.
template <class T>
struct JsonReader;
template <> struct JsonReader<std::string> { static Read<std::string> read(const nlohmann::json& v) { return read_string(v); } };
template <> struct JsonReader<bool> { static Read<bool> read(const nlohmann::json& v) { return read_bool(v); } };
template <> struct JsonReader<std::int64_t> { static Read<std::int64_t> read(const nlohmann::json& v) { return read_i64(v); } };
template <> struct JsonReader<std::uint64_t> { static Read<std::uint64_t> read(const nlohmann::json& v) { return read_u64(v); } };
template <> struct JsonReader<std::int32_t> { static Read<std::int32_t> read(const nlohmann::json& v) { return read_i32(v); } };
template <> struct JsonReader<std::uint32_t> { static Read<std::uint32_t> read(const nlohmann::json& v) { return read_u32(v); } };
template <> struct JsonReader<double> { static Read<double> read(const nlohmann::json& v) { return read_f64(v); } };
template <> struct JsonReader<nlohmann::json> { static Read<nlohmann::json> read(const nlohmann::json& v) { return read_any(v); } };

// Record fields: a member that is missing is "missing field `{}`"; for an optional member, a
// missing member and null both count as absent.
template <class T>
Read<T> read_field(const nlohmann::json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return std::unexpected("missing field `" + std::string(name) + "`");
    return JsonReader<T>::read(*it);
}
template <class T>
Read<std::optional<T>> read_optional_field(const nlohmann::json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = JsonReader<T>::read(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

}  // namespace mirrowdale::shell_logic
