#pragma once
// Strict reading of the restoration add-on's JSON records (util/strict_json: a whole text holding
// one value, a key given twice in any object refused except inside objects the caller names as
// maps, where the last value wins), and small typed field readers that say which key failed and
// why.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::lada {

// `map_key(depth, key)`: true when the object opened under `key` at nesting `depth` (1 = a member of
// the top-level object) is a map whose repeated keys keep their last value.
using MapKeyRule = std::function<bool(std::size_t depth, std::string_view key)>;

// Errors: "duplicate field `k`", or nlohmann's message for a syntax error.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, const MapKeyRule& map_key = {});

// Reads typed members of one JSON object.  Each getter fails with "missing field `k`" or
// "invalid type for `k`: expected ...".
class FieldReader {
public:
    FieldReader(const nlohmann::json& object, std::string record) : object_(object), record_(std::move(record)) {}
    static std::expected<FieldReader, std::string> of(const nlohmann::json& value, std::string record);

    const nlohmann::json* find(std::string_view key) const;
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> strings(std::string_view key, bool required) const;
    std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view expected) const;

private:
    const nlohmann::json& object_;
    std::string record_;
};

}  // namespace mirrowdale::services::lada
