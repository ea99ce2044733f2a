#pragma once
// The keys of a JSON object in the object's own order (byte order for `json`), so that a test of a
// record checks its field list, names and order, rather than counting its fields.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::testing {

template <class Json>
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The words of `text` separated by spaces: a field list written as one text.
inline std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find(' ');
        if (end != 0) out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace mirrowdale::testing
