/*
 * Applies numbered schema steps in order and records them in `schema_version`. `run_migrations`
 * skips the steps up to the highest recorded version and hands each later one to `run_step`, whose
 * error text decides what follows: if `counts_as_applied` accepts it, the step is recorded and the
 * loop goes on, otherwise the run ends with later steps untried. `add_missing_columns` feeds this
 * same path by provoking the duplicate-column error on purpose.
 */
#include "db/migrations.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {
namespace {

constexpr std::string_view kMigrationsLogTarget = "mirrowdale_lib::db::migrations";

bool counts_as_applied(std::string_view error) {
    return error.find("duplicate column name") != std::string_view::npos ||
           error.find("already exists") != std::string_view::npos;
}

// Runs the step and its version row as one transaction; stops at the first failure and leaves the
// transaction for the caller to roll back.
Result<void> run_step(Connection& connection, const Migration& migration, int version) {
    // A set `apply` takes precedence and `sql` is then ignored. The batch must end its last
    // statement with a semicolon, because the INSERT follows directly; the line break keeps a
    // trailing `--` comment from swallowing it.
    if (!migration.apply) {
        return connection.exec(fmt::format("BEGIN;\n{}\nINSERT INTO schema_version (version) VALUES ({});\nCOMMIT;",
                                           migration.sql, version));
    }
    if (auto r = connection.exec("BEGIN;"); !r) return r;
    // Runs inside the transaction opened above, so the function must not begin or commit one
    // itself.
    if (auto r = migration.apply(connection); !r) return r;
    if (auto r = connection.exec(fmt::format("INSERT INTO schema_version (version) VALUES ({});", version)); !r) {
        return r;
    }
    return connection.exec("COMMIT;");
}

Result<void> rollback(Connection& connection) {
    // After some failures SQLite has already rolled back on its own.
    if (connection.autocommit()) return {};
    return connection.exec("ROLLBACK;");
}

// Switches enforcement off for one step and back to what it was afterwards. Outside any
// transaction, since SQLite ignores the pragma inside one.
class ForeignKeysOff {
public:
    ForeignKeysOff(Connection& connection, bool active) : connection_(connection) {
        if (!active) return;
        was_on_ = connection.query_int64("PRAGMA foreign_keys").value_or(0) != 0;
        if (was_on_) (void)connection.exec("PRAGMA foreign_keys = OFF;");
    }
    ~ForeignKeysOff() { restore(); }
    // Clearing the flag makes a second call do nothing, so the destructor acts only on paths that
    // did not come through here.
    void restore() {
        if (was_on_) (void)connection_.exec("PRAGMA foreign_keys = ON;");
        was_on_ = false;
    }

private:
    Connection& connection_;
    bool was_on_ = false;
};

}  // namespace

Result<void> run_migrations(Connection& connection, std::span<const Migration> migrations) {
    if (auto r = connection.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)"); !r) {
        return r;
    }
    auto current = connection.query_int64("SELECT COALESCE(MAX(version), 0) FROM schema_version").value_or(0);

    for (std::size_t i = 0; i < migrations.size(); ++i) {
        const auto& migration = migrations[i];
        // Index 0 is version 1: with 3 recorded, indexes 0 to 2 are skipped and index 3 runs as
        // version 4.
        const int version = static_cast<int>(i + 1);
        if (version <= current) continue;
        util::log::info(kMigrationsLogTarget, "[Migration] Applying v{}: {}", version, migration.description);

        ForeignKeysOff foreign_keys(connection, migration.without_foreign_keys);
        auto outcome = run_step(connection, migration, version);
        if (outcome) {
            foreign_keys.restore();
            util::log::info(kMigrationsLogTarget, "[Migration] v{} applied successfully", version);
            continue;
        }
        const std::string error = outcome.error();
        if (counts_as_applied(error)) {
            util::log::info(kMigrationsLogTarget, "[Migration] v{} skipped (already applied): {}", version, error);
            auto undone = rollback(connection);
            foreign_keys.restore();
            if (!undone) return undone;
            TRY(record, connection.prepare("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)"));
            if (auto r = record.bind(1, version); !r) return r;
            if (auto r = record.run(); !r) return r;
            continue;
        }
        (void)rollback(connection);
        foreign_keys.restore();
        util::log::error(kMigrationsLogTarget, "[Migration] v{} failed: {}", version, error);
        return std::unexpected(error);
    }
    return {};
}

Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
    TRY(info, connection.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
    TRY_OK(info.bind(1, table));
    TRY_OK(info.bind(2, column));
    return info.step();
}

Result<void> add_missing_columns(Connection& connection, std::span<const ColumnAddition> columns,
                                 std::string_view then_sql) {
    auto add = [&](const ColumnAddition& c) {
        return connection.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", c.table, c.column, c.definition));
    };
    bool added = false;
    for (const auto& column : columns) {
        TRY(present, has_column(connection, column.table, column.column));
        if (present) continue;
        if (auto r = add(column); !r) return r;
        added = true;
    }
    // The error travels up to `run_migrations`, and `then_sql` does not run. With a and b listed
    // and only a present, b is added and `then_sql` runs; an empty list goes straight to
    // `then_sql`.
    if (!added && !columns.empty()) return add(columns.front());
    return then_sql.empty() ? Result<void>{} : connection.exec(then_sql);
}

}  // namespace mirrowdale::db
