#include "util/strict_json.hpp"

#include <optional>

namespace mirrowdale::util {
namespace {

// nlohmann's own tree, noting the first key that an object not named a map receives twice (its
// own builder would silently keep the last value).  Reading goes on after a duplicate so that a
// syntax error further on still counts as a syntax error.
class StrictTree {
public:
    using Node = json;

    explicit StrictTree(const StrictJsonOptions& options) : options_(options) {}

    std::optional<std::string> duplicate_key;

    static json value(std::nullptr_t) { return nullptr; }
    static json value(bool v) { return v; }
    static json value(std::int64_t v) { return v; }
    static json value(std::uint64_t v) { return v; }
    static json value(double v, const std::string&) { return v; }
    static json value(std::string&& v) { return std::move(v); }
    static json container(bool object) { return object ? json::object() : json::array(); }
    static bool is_array(const json& node) { return node.is_array(); }
    static json* append(json& array, json v) {
        array.push_back(std::move(v));
        return &array.back();
    }

    json* member(json& object, std::string&& key, bool in_map) {
        auto it = object.find(key);
        if (it == object.end()) return &object[std::move(key)];
        if (!in_map && !duplicate_key) duplicate_key = key;
        *it = nullptr;
        return &*it;
    }

    bool is_map(std::size_t depth, std::string_view key) const {
        return options_.map_key && options_.map_key(depth, key);
    }

private:
    const StrictJsonOptions& options_;
};

}  // namespace

std::expected<json, StrictJsonError> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
    StrictTree tree(options);
    auto root = build_json_tree(text, tree, options.max_depth);
    if (!root) return root;
    if (tree.duplicate_key)
        return std::unexpected(StrictJsonError{StrictJsonError::Kind::DuplicateKey, std::move(*tree.duplicate_key)});
    return root;
}

}  // namespace mirrowdale::util
