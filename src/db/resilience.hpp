#pragma once
// The start-up probe of the primary library's main database.  A damaged write-ahead log or
// shared-memory index can keep SQLite from reading the library at all, so before any pool opens
// `library.db` we run SQLite's quick check on a plain read-only connection; damage seen twice is
// answered by moving the two sidecar files aside under "damaged" names.  The move is kept only
// when it helps: if the database is still damaged without its sidecars, they are put back, since
// the log may hold committed transactions that a later repair can still use.  The probe never
// touches `library.db` itself and never stops start-up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "db/connection.hpp"

namespace mirrowdale::db {

enum class ProbeOutcome { Healthy, Damaged, Undetermined };

// Read-only, never creating the file, with none of the pool's set-up.
Result<Connection> open_probe_connection(const std::filesystem::path& database);
ProbeOutcome run_quick_check(Connection& connection);

struct ProbeOptions {
    // Runs between the first damaged check and the second one; waits 250 ms unless replaced.
    std::function<void()> pause_before_recheck;
};

// Answers whether at least one sidecar stays quarantined.
bool probe_and_quarantine_main_database(const std::filesystem::path& data_dir,
                                        const ProbeOptions& options = {});

// Whether the file can be an SQLite database at all: missing, empty, or starting with SQLite's
// own header.  Reads sixteen bytes; a file that cannot be read counts as one that can be.
bool has_database_header(const std::filesystem::path& database);

// Whether a database is damaged for good: a file that is not a database, or one whose quick
// check, asked twice, reports damage.  A check that cannot run decides nothing (false).
bool confirm_database_damage(const std::filesystem::path& database, const ProbeOptions& options = {});

// Whether an error's text is SQLite's own for a damaged database or a file that is not one, the
// errors after which `confirm_database_damage` is worth its cost.
bool names_database_damage(std::string_view error_text);

// Moves a damaged database and its sidecars aside, next to it, as "{name}.damaged-{stamp}.bak"
// and "{name}.{wal|shm}.damaged-{stamp}.bak", logging each move; nothing is deleted.  Answers
// the main file's new path, or the error of its move (the file then stays where it was).
Result<std::filesystem::path> quarantine_database(const std::filesystem::path& database);

}  // namespace mirrowdale::db
