/*
 * Turns one JSON value into a C++ value, or into a text saying what was found and what was
 * expected. Each typed reader checks the JSON kind before it converts, so a mismatch becomes an
 * error rather than an exception from the JSON library. Nothing is coerced between kinds, except
 * that read_f64 takes integers too.
 */
#include "shell_logic/json_args.hpp"

#include <limits>

#include <fmt/format.h>

namespace mirrowdale::shell_logic {

std::string describe_json(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump keeps a float recognisable, so 5.0 prints as `5.0` and not as an integer; for
        // strings it adds the quotes and escapes.
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

Read<std::string> read_string(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

namespace {

// Narrows to T with a range check. A wrong kind says "invalid type", a number out of range
// "invalid value": 3000000000 read as i32 is the latter, 5.0 the former.
template <class T>
Read<T> read_integer(const nlohmann::json& v, std::string_view name) {
    // This test must come first, because is_number_integer is true for unsigned values as well,
    // and those above the int64 maximum would be misread there.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
        } else {
            // The sign is tested before the cast, since -1 would otherwise wrap to the largest
            // uint64.
            if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
        }
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    }
    return std::unexpected(invalid_type(v, name));
}

}  // namespace

Read<std::int64_t> read_i64(const nlohmann::json& v) { return read_integer<std::int64_t>(v, "i64"); }
Read<std::uint64_t> read_u64(const nlohmann::json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int32_t> read_i32(const nlohmann::json& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::uint32_t> read_u32(const nlohmann::json& v) { return read_integer<std::uint32_t>(v, "u32"); }

Read<double> read_f64(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

// Null passes through as a value here, though Call::optional_arg treats it as absent before any
// reader runs.
Read<nlohmann::json> read_any(const nlohmann::json& v) { return v; }

Read<std::string> read_word(const nlohmann::json& v, std::initializer_list<std::string_view> words) {
    std::string expected;
    // The empty string marks the first word, so "a" and "b" build "one of `a`, `b`", which both
    // errors below use.
    for (auto w : words) expected += fmt::format("{}`{}`", expected.empty() ? "one of " : ", ", w);
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
    auto text = v.get<std::string>();
    for (auto w : words)
        if (w == text) return text;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

}  // namespace mirrowdale::shell_logic
