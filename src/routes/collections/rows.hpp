#pragma once
// Collection rows in their JSON answers.

#include <optional>
#include <string>

#include "util/json.hpp"

namespace mirrowdale::routes::collections {

// A text as JSON: null where the row holds NULL.
inline util::json nullable_text(const std::optional<std::string>& text) {
    return text ? util::json(*text) : util::json(nullptr);
}

}  // namespace mirrowdale::routes::collections
