/*
 * Sorts an error text into a kind by searching it for SQLite's own words for six result codes.
 */
#include "db/error_kind.hpp"

#include <sqlite3.h>

namespace mirrowdale::db {

ErrorKind error_kind(std::string_view error) {
    struct Words {
        int code;
        ErrorKind kind;
    };
    static constexpr Words kWords[] = {
        {SQLITE_LOCKED, ErrorKind::Busy}, {SQLITE_BUSY, ErrorKind::Busy},       {SQLITE_FULL, ErrorKind::Full},
        {SQLITE_IOERR, ErrorKind::Io},    {SQLITE_CORRUPT, ErrorKind::Damaged}, {SQLITE_NOTADB, ErrorKind::Damaged},
    };
    // The first match in table order wins; a text with none of these words is Other.
    for (const auto& [code, kind] : kWords)
        if (error.find(sqlite3_errstr(code)) != std::string_view::npos) return kind;
    return ErrorKind::Other;
}

}  // namespace mirrowdale::db
