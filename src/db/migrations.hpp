#pragma once
// Brings one database up to date with an ordered list of steps, each applied at most once and
// recorded by its position in the table `schema_version`. A step whose change is already there
// (SQLite answers "duplicate column name" or "already exists") counts as applied, which lets one
// list serve fresh databases, whose schema batch already has most changes, and old ones alike.
// Each step commits together with its version row, or not at all.

#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace mirrowdale::db {

// One step: a description for the log and either an SQL batch or, where the change has to look at
// the database first, a function run inside the step's transaction.
struct Migration {
    std::string_view description;
    std::string_view sql;
    Result<void> (*apply)(Connection&) = nullptr;
    // For rebuilding a table that others refer to: dropping it with foreign keys enforced would
    // cascade into the referring rows. The step runs with enforcement off (set back afterwards)
    // and checks the references itself before it returns.
    bool without_foreign_keys = false;
};

// Applies every step above the highest recorded version. Versions are positions from 1, so lists
// only ever grow at their end.
Result<void> run_migrations(Connection& connection, std::span<const Migration> migrations);

// Tools for steps written as functions.

// Whether `table` has `column` (by name; position never matters).
Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column);

struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    std::string_view definition;  // "INTEGER NOT NULL DEFAULT 1"
};

// Adds each listed column that is missing, then runs `then_sql`. When every column is already
// there, the first addition is attempted anyway so that SQLite's own "duplicate column name"
// marks the whole step as applied, exactly as a plain batch would; but a database that has only
// some of the columns gets the rest instead of being recorded as done.
Result<void> add_missing_columns(Connection& connection, std::span<const ColumnAddition> columns,
                                 std::string_view then_sql = {});

}  // namespace mirrowdale::db
