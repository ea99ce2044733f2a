/*
 * Gives SQL queries the test of whether a text's ASCII and full Unicode lower cases differ. SQLite
 * calls the callback, which unpacks the value and leaves the decision to the same function that
 * C++ code calls directly, so both answer alike.
 */
#include "db/text_functions.hpp"

#include <sqlite3.h>

#include "util/unicode_text.hpp"

namespace mirrowdale::db {
namespace {

void fold_differs_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    std::string_view text;
    if (type == SQLITE_TEXT) {
        // The text is fetched before its length, because sqlite3_value_bytes then counts the bytes
        // of that UTF-8 form. A value of another type leaves `text` empty and is judged by its
        // type alone.
        const auto* bytes = sqlite3_value_text(argv[0]);
        text = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    }
    sqlite3_result_int(context, unicode_fold_differs(type, text) ? 1 : 0);
}

}  // namespace

bool unicode_fold_differs(int type, std::string_view text) {
    if (type == SQLITE_NULL) return false;
    if (type != SQLITE_TEXT) return true;
    return util::unicode_lower_differs_from_ascii(text);
}

Result<void> register_text_functions(Connection& connection) {
    // SQLite keeps functions per connection, so each connection whose queries use this one must be
    // registered first.
    const int rc = sqlite3_create_function_v2(connection.handle(), "unicode_fold_differs", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              fold_differs_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(connection.handle())));
    return {};
}

}  // namespace mirrowdale::db
