#pragma once
// SQL functions of our own that queries on pooled connections may use.  They appear in queries
// only, never in a schema (an index, a view or a trigger), so a database stays readable and
// writable by any SQLite without them.
//
//   unicode_fold_differs(x): 1 when ordering x by LOWER(x) (ASCII letters folded) and by its full
//   Unicode lower case could disagree: x is text whose two foldings differ, or a value of another
//   kind than text (a number or a blob, which the list orders read as no text); 0 for NULL and
//   for every other text.

#include <string_view>

#include "db/connection.hpp"

namespace mirrowdale::db {

Result<void> register_text_functions(Connection& connection);

// The test of unicode_fold_differs on a value of SQLite's type `type` (SQLITE_TEXT, ...) whose
// text is `text`, for code that reads the value itself.
bool unicode_fold_differs(int type, std::string_view text);

}  // namespace mirrowdale::db
