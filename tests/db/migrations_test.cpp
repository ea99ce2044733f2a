/*
 * Drives run_migrations with small step lists of its own on a single table t. A step's version is
 * its place in the list, counting from 1, and schema_version keeps the ones that are done. The
 * tests cover the three ways a step can end: applied, skipped because its change is already there,
 * or failed and rolled back, which stops the run. They also cover column additions made by a
 * function and a table rebuild that needs foreign keys switched off.
 */
#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using util::log::Level;

class MigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::move(Connection::open(dir_ / "m.db").value());
        // The CHECK on kind gives later tests a way to make a step fail halfway. Foreign keys are
        // on so that the rebuild test has an enforcement to suspend and restore.
        ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = ON; CREATE TABLE t (a INTEGER, kind TEXT CHECK(kind IN ('x','y')));"));
    }
    std::vector<std::int64_t> versions() {
        std::vector<std::int64_t> out;
        auto s = db_.prepare("SELECT version FROM schema_version ORDER BY version").value();
        while (s.step().value_or(false)) out.push_back(s.column_int64(0));
        return out;
    }
    // Text is read as a number, and a query that fails or gives no value yields -1.
    std::int64_t scalar(const char* sql) { return db_.query_int64(sql).value_or(-1); }

    testing::TempDir dir_;
    Connection db_;
    testing::LogCapture log_;
};

// Steps 2 and 4 repeat a change made earlier, step 2 with an INSERT after the failing statement as
// well. SQLite's "duplicate column name" and "already exists" errors are what make run_migrations
// count them as applied.
const Migration kBasic[] = {
    {"Add column b", "ALTER TABLE t ADD COLUMN b INTEGER; INSERT INTO t (a) VALUES (1);"},
    {"Add column a again", "ALTER TABLE t ADD COLUMN a INTEGER; INSERT INTO t (a) VALUES (2);"},
    {"Create the index", "CREATE INDEX idx_t_a ON t(a);"},
    {"Create the index again", "CREATE INDEX idx_t_a ON t(a); INSERT INTO t (a) VALUES (3);"},
};

TEST_F(MigrationsTest, FreshRunRecordsEveryStepAndSecondRunIsSilent) {
    ASSERT_TRUE(run_migrations(db_, kBasic));
    // Skipped steps get a row too; otherwise they would be tried again on every opening.
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Skipped steps leave nothing of themselves: only step 1's row exists.
    EXPECT_EQ(scalar("SELECT group_concat(a) FROM t"), 1);

    // Steps 1 and 3 do new work and steps 2 and 4 meet their own change, so the two outcomes
    // alternate. The SQLite error is kept as the reason for a skip.
    std::vector<std::string> messages;
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.target, "mirrowdale_lib::db::migrations");
        EXPECT_EQ(line.level, Level::Info);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[Migration] Applying v1: Add column b",
                            "[Migration] v1 applied successfully",
                            "[Migration] Applying v2: Add column a again",
                            "[Migration] v2 skipped (already applied): duplicate column name: a",
                            "[Migration] Applying v3: Create the index",
                            "[Migration] v3 applied successfully",
                            "[Migration] Applying v4: Create the index again",
                            "[Migration] v4 skipped (already applied): index idx_t_a already exists",
                        }));

    log_.clear();
    ASSERT_TRUE(run_migrations(db_, kBasic));
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(versions().size(), 4u);
}

TEST_F(MigrationsTest, FailingStepLeavesNothingAndIsRetriedNextCall) {
    ASSERT_TRUE(db_.exec("INSERT INTO t (a, kind) VALUES (1, 'x')"));
    // In step 2 the first INSERT succeeds and the second breaks the CHECK with 'z'. The row with
    // 20 must then vanish as well, which shows that a step is applied whole or not at all.
    const Migration list[] = {
        {"First", "INSERT INTO t (a, kind) VALUES (10, 'y');"},
        {"Copy with a bad kind", "INSERT INTO t (a, kind) VALUES (20, 'y'); INSERT INTO t (a, kind) SELECT a, 'z' FROM t;"},
        {"Never reached", "INSERT INTO t (a, kind) VALUES (30, 'x');"},
    };
    auto failed = run_migrations(db_, list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CHECK constraint failed: kind IN ('x','y')");
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);  // the seed row and step 1's
    // No transaction is left open after the failure, so the same connection can begin the next
    // run.
    EXPECT_TRUE(db_.autocommit());
    auto lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, Level::Error);
    EXPECT_EQ(lines.back().message, "[Migration] v2 failed: CHECK constraint failed: kind IN ('x','y')");

    // Once the cause is gone, the next call starts again at the failed step.
    const Migration fixed[] = {list[0], {"Copy", "INSERT INTO t (a, kind) VALUES (20, 'y');"}, list[2]};
    log_.clear();
    ASSERT_TRUE(run_migrations(db_, fixed));
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(log_.count("[Migration] Applying v2"), 1u);
    EXPECT_EQ(log_.count("[Migration] Applying v1"), 0u);
}

TEST_F(MigrationsTest, OnlyStepsAboveTheHighestVersionRun) {
    // Versions 3 and 4 are missing on purpose. Only the highest, 5, decides where to start, so the
    // gap is not filled in.
    ASSERT_TRUE(db_.exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY); "
                         "INSERT INTO schema_version VALUES (1), (2), (5);"));
    // Five placeholders take versions 1 to 5, which makes the appended step number 6, the only one
    // above the recorded maximum.
    std::vector<Migration> list(5, Migration{"Never", "INSERT INTO t (a) VALUES (99);"});
    list.push_back({"Appended", "INSERT INTO t (a) VALUES (6);"});
    ASSERT_TRUE(run_migrations(db_, list));
    EXPECT_EQ(scalar("SELECT group_concat(a) FROM t"), 6);
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{1, 2, 5, 6}));
}

TEST_F(MigrationsTest, ColumnStepAddsWhatIsMissingOrCountsAsApplied) {
    static constexpr ColumnAddition kColumns[] = {
        {"t", "c1", "INTEGER NOT NULL DEFAULT 1"},
        {"t", "c2", "INTEGER NOT NULL DEFAULT 2"},
    };
    // This step has no SQL of its own and does its work in a function. The lambda needs no capture
    // for kColumns because that array is static.
    const Migration list[] = {{"Add c1 and c2", {}, [](Connection& c) {
                                   return add_missing_columns(c, kColumns, "CREATE INDEX idx_t_c2 ON t(c2);");
                               }}};
    // The index field tells whether the SQL handed to add_missing_columns runs after the columns.
    // It does when at least one column had to be added, and does not when both were there.
    struct Case {
        const char* name;
        const char* setup;
        const char* outcome;
        bool index;
    };
    const Case cases[] = {
        {"none present", "", "[Migration] v1 applied successfully", true},
        {"one present", "ALTER TABLE t ADD COLUMN c1 INTEGER NOT NULL DEFAULT 1;", "[Migration] v1 applied successfully", true},
        {"both present", "ALTER TABLE t ADD COLUMN c1 INTEGER; ALTER TABLE t ADD COLUMN c2 INTEGER;",
         "[Migration] v1 skipped (already applied): duplicate column name: c1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping schema_version as well makes version 1 due again; with its row in place the
        // step would not run for the second and third cases.
        ASSERT_TRUE(db_.exec("DROP TABLE IF EXISTS schema_version; DROP TABLE t; CREATE TABLE t (a INTEGER);"));
        ASSERT_TRUE(db_.exec(c.setup));
        log_.clear();
        ASSERT_TRUE(run_migrations(db_, list));
        EXPECT_EQ(has_column(db_, "t", "c1").value(), true);
        EXPECT_EQ(has_column(db_, "t", "c2").value(), true);
        EXPECT_EQ(log_.count(c.outcome), 1u);
        EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_t_c2'"), c.index ? 1 : 0);
        // Applied or skipped, the step is recorded once.
        EXPECT_EQ(versions(), (std::vector<std::int64_t>{1}));
    }
}

TEST_F(MigrationsTest, RebuildWithoutForeignKeysKeepsChildrenAndRestoresEnforcement) {
    ASSERT_TRUE(db_.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY, x INTEGER);"
                         "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE);"
                         "INSERT INTO parent (id) VALUES (1); INSERT INTO child VALUES (1);"));
    // The last field, true, has the step run with foreign keys off. With them on, DROP TABLE
    // parent would first delete its rows, and ON DELETE CASCADE would empty child. Dropping before
    // renaming frees the name, so child's reference finds the rebuilt table.
    const Migration list[] = {{"Rebuild parent",
                               "CREATE TABLE parent_new (id INTEGER PRIMARY KEY, x INTEGER);"
                               "INSERT INTO parent_new SELECT * FROM parent; DROP TABLE parent;"
                               "ALTER TABLE parent_new RENAME TO parent;",
                               nullptr, true}};
    ASSERT_TRUE(run_migrations(db_, list));
    EXPECT_EQ(scalar("SELECT count(*) FROM child"), 1);
    // Enforcement is a setting of the connection and would otherwise stay off for everything that
    // uses it afterwards.
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace mirrowdale::db
