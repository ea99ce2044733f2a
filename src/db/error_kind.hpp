#pragma once
// What kind of failure a database error is, for the callers that act on it: retry, wait for
// space, set a database aside. Read from the words SQLite gives each result code, which every
// error of this layer carries (wrapped as "Database error: {}" or not), so nothing outside db/
// reads an error's words for this.

#include <string_view>

namespace mirrowdale::db {

enum class ErrorKind {
    Busy,     // busy or locked: another connection holds the lock
    Full,     // the disk (or the database's size limit) is full
    Io,       // the operating system failed a read or write
    Damaged,  // the file is damaged or is not a database
    Other,    // anything else: a constraint, a bad statement, a missing table
};

ErrorKind error_kind(std::string_view error);

// Busy, full or I/O: a failure that passes, after which the same work is worth trying again.
inline bool is_transient(ErrorKind kind) {
    return kind == ErrorKind::Busy || kind == ErrorKind::Full || kind == ErrorKind::Io;
}
inline bool is_transient(std::string_view error) { return is_transient(error_kind(error)); }

}  // namespace mirrowdale::db
