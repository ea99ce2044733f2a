#pragma once
// Reading collection rows into their JSON answers.

#include "db/connection.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::collections {

// A text column as JSON: null where the row holds NULL.
inline util::json nullable_text(const db::Statement& row, int column) {
    return row.column_is_null(column) ? util::json(nullptr) : util::json(row.column_string(column));
}

}  // namespace mirrowdale::routes::collections
