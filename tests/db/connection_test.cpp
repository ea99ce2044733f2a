/*
 * These tests exercise the SQLite wrapper on a real database file: binding and reading values,
 * error texts, the statement cache, and transactions with savepoints. Each test opens a fresh
 * database in its own temporary folder with one table that has a column for each kind of value.
 * Failures come back as values carrying SQLite's message, so the tests compare texts instead of
 * catching exceptions. Locking is tested through a second connection to the same file, and the
 * cache through statement addresses and counts.
 */
#include "db/connection.hpp"
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(dir_ / "t.db");
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
        ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)"));
    }
    // Members are destroyed in reverse order, so the connection closes before its folder is
    // removed. Keep dir_ ahead of db_.
    testing::TempDir dir_;
    Connection db_;
};

TEST_F(ConnectionTest, BindsEveryTypeByIndexAndNameAndReadsItBack) {
    // The four ways SQLite writes a parameter. A bind by name must include the leading character,
    // as in ":r".
    auto insert = db_.prepare("INSERT INTO t (i, r, s, b) VALUES (?1, :r, @s, $b)");
    ASSERT_TRUE(insert) << insert.error();
    std::array<std::byte, 3> blob{std::byte{0}, std::byte{0xff}, std::byte{7}};
    // A value above 32 bits, which would be cut if it passed through an int.
    ASSERT_TRUE(insert->bind(1, std::int64_t{1} << 40));
    ASSERT_TRUE(insert->bind(":r", 2.5));
    // The length is given because the text holds a zero byte; read as a C string it would end
    // after "h".
    ASSERT_TRUE(insert->bind("@s", std::string_view("h\0i", 3)));
    ASSERT_TRUE(insert->bind("$b", std::span<const std::byte>(blob)));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(db_.last_insert_rowid(), 1);

    // Reuse after reset: an empty text stays a text, a null stays null.
    insert->reset();
    // SQLite keeps old bindings across a reset, so each of the four parameters is bound again for
    // the second row.
    ASSERT_TRUE(insert->bind_null(1));
    ASSERT_TRUE(insert->bind(":r", 0.0));
    // A default string_view has a null data pointer, which SQLite's own bind call would store as
    // NULL. The typeof(s) column below shows that a text arrived.
    ASSERT_TRUE(insert->bind("@s", std::string_view()));
    ASSERT_TRUE(insert->bind_null("$b"));
    ASSERT_TRUE(insert->run());

    auto select = db_.prepare("SELECT i, r, s, b, typeof(s) FROM t ORDER BY id");
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_int64(0), std::int64_t{1} << 40);
    EXPECT_EQ(select->column_double(1), 2.5);
    EXPECT_EQ(select->column_text(2), std::string_view("h\0i", 3));
    auto got = select->column_blob(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], std::byte{0xff});
    ASSERT_EQ(select->step(), true);
    EXPECT_TRUE(select->column_is_null(0));
    EXPECT_EQ(select->column_text(4), "text");
    EXPECT_TRUE(select->column_is_null(3));
    // The end of the rows is a successful false, distinct from an error.
    EXPECT_EQ(select->step(), false);
}

TEST_F(ConnectionTest, ErrorsCarrySqliteMessage) {
    struct Case { const char* sql; const char* message; };
    for (auto [sql, message] : std::array<Case, 3>{{
             {"SELECT nope FROM t", "no such column: nope"},
             {"ALTER TABLE t ADD COLUMN s TEXT", "duplicate column name: s"},
             {"CREATE TABLE t (x)", "table t already exists"},
         }}) {
        auto done = db_.exec(sql);
        ASSERT_FALSE(done) << sql;
        // The message is SQLite's own text with nothing put before it, so callers can compare it.
        EXPECT_EQ(done.error(), message);
    }
    auto statement = db_.prepare("SELECT ?1");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->bind(":missing", 1).error(), "no such parameter: :missing");
    // A query for a single value treats an empty result as an error, not as 0.
    EXPECT_EQ(db_.query_int64("SELECT 1 WHERE 0").error(), "query returned no rows");
}

TEST_F(ConnectionTest, BatchStopsAtFirstFailure) {
    // No transaction surrounds the batch, so the first insert is already committed when the second
    // statement fails, and the third is not run.
    auto done = db_.exec("INSERT INTO t (i) VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO t (i) VALUES (3);");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no such table: nope");
    EXPECT_EQ(db_.query_int64("SELECT group_concat(i) FROM t").value_or(-1), 1);
    // A batch that returns rows, with comments and trailing whitespace.
    EXPECT_TRUE(db_.exec("PRAGMA journal_mode = WAL; -- note\n SELECT 1;  \n"));
}

TEST_F(ConnectionTest, CachedStatementComesBackResetAndCleared) {
    auto first = db_.cached("SELECT ?1");
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind(1, 5));
    // The statement is left on its row with 5 bound, as a careless user would leave it.
    ASSERT_EQ((*first)->step(), true);
    auto again = db_.cached("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    ASSERT_EQ((*again)->step(), true);
    // A NULL here means the earlier 5 was cleared; a reset alone would have kept it.
    EXPECT_TRUE((*again)->column_is_null(0));
}

// Trimming keeps the statements asked for last, where they were, and a dropped text is prepared
// anew when asked for again.
TEST_F(ConnectionTest, TrimKeepsTheStatementsUsedLast) {
    std::vector<Statement*> made;
    // Statements are kept by pointer so that the test can tell a surviving one from one prepared
    // again.
    for (int i = 0; i < 5; ++i) made.push_back(db_.cached(fmt::format("SELECT {}", i)).value());
    ASSERT_EQ(db_.cached("SELECT 0").value(), made[0]);  // used again: now the latest
    // After the repeated request the order of last use is 1, 2, 3, 4, 0, so a bound of 2 keeps 4
    // and 0. Pointers to the other three must not be used from here on.
    db_.trim_cached(2);
    EXPECT_EQ(db_.cached_count(), 2u);
    EXPECT_EQ(db_.cached("SELECT 0").value(), made[0]);
    EXPECT_EQ(db_.cached("SELECT 4").value(), made[4]);
    EXPECT_EQ(db_.cached_count(), 2u);
    auto again = db_.cached("SELECT 2");
    ASSERT_TRUE(again);
    ASSERT_EQ((*again)->step(), true);
    EXPECT_EQ((*again)->column_int64(0), 2);
    // The two survivors plus the text that was prepared again.
    EXPECT_EQ(db_.cached_count(), 3u);
    db_.trim_cached(10);  // fewer than the bound: nothing goes
    EXPECT_EQ(db_.cached_count(), 3u);
    db_.trim_cached(0);
    EXPECT_EQ(db_.cached_count(), 0u);
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx) << tx.error();
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (1)"));
    }
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM t").value_or(-1), 0);
    // The rollback also has to end the transaction. Were it left open, the next begin would fail.
    EXPECT_TRUE(db_.autocommit());
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM t").value_or(-1), 1);
}

TEST_F(ConnectionTest, OptionalReadersAnswerNoValueForNullOnly) {
    ASSERT_TRUE(db_.exec("INSERT INTO t (i, r, s) VALUES (0, 0.0, ''), (NULL, NULL, NULL), (7, 1.5, 'x')"));
    // The reader is called once per row, and the result holds one tuple for each.
    auto rows = query_all(db_, "SELECT i, r, s FROM t ORDER BY id", [](Statement& s) {
        return std::tuple{s.column_optional_int64(0), s.column_optional_double(1), s.column_optional_text(2),
                          s.column_type(2)};
    });
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    // Zero and the empty text are values, not NULL.
    EXPECT_EQ((*rows)[0], std::tuple(std::optional<std::int64_t>(0), std::optional<double>(0.0),
                                     std::optional<std::string>(""), SQLITE_TEXT));
    EXPECT_EQ((*rows)[1], std::tuple(std::optional<std::int64_t>(), std::optional<double>(),
                                     std::optional<std::string>(), SQLITE_NULL));
    EXPECT_EQ((*rows)[2], std::tuple(std::optional<std::int64_t>(7), std::optional<double>(1.5),
                                     std::optional<std::string>("x"), SQLITE_TEXT));
}

// The kept forms answer as the prepared ones, use one statement per text, and leave it reset: a
// statement left on a row would hold its read open after the call.
TEST_F(ConnectionTest, KeptQueriesReuseOneStatementAndLeaveItReset) {
    // One text with different values: the count of 1 below shows that the values are bound and not
    // part of the cache key.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(execute_bound(kept, db_, "INSERT INTO t (i, s) VALUES (?1, ?2)", i, "n"));
    EXPECT_EQ(db_.cached_count(), 1u);
    auto read_i = [](Statement& s) { return s.column_int64(0); };
    for (int round = 0; round < 2; ++round) {
        // Of the rows 1, 2 and 3, the first that is at least 2 is taken.
        auto one = query_one(kept, db_, "SELECT i FROM t WHERE i >= ?1 ORDER BY i", read_i, 2);
        ASSERT_TRUE(one) << one.error();
        EXPECT_EQ(*one, std::optional<std::int64_t>(2));
        // No matching row is a success holding an empty optional, unlike query_int64, which
        // reports an error.
        auto none = query_one(kept, db_, "SELECT i FROM t WHERE i >= ?1 ORDER BY i", read_i, 9);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        auto all = query_all(kept, db_, "SELECT i FROM t ORDER BY i", read_i);
        ASSERT_TRUE(all);
        EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 2, 3}));
    }
    // The insert, the bounded select and the full select are three texts; the second round added
    // none.
    EXPECT_EQ(db_.cached_count(), 3u);
    // Without at least one live statement the loop below would check nothing.
    EXPECT_EQ(sqlite3_next_stmt(db_.handle(), nullptr) != nullptr, true);
    // SQLite calls a statement busy when it has been stepped but has neither finished nor been
    // reset.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_.handle(), nullptr); s; s = sqlite3_next_stmt(db_.handle(), s))
        EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    auto failed = execute_bound(kept, db_, "INSERT INTO nope VALUES (?1)", 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no such table: nope");
}

TEST_F(ConnectionTest, DeferredTransactionTakesNoLockUntilItReadsImmediateTakesTheWriteLock) {
    // Locks are held per connection, so a conflict can only be seen from a second one on the same
    // file.
    auto other = Connection::open(dir_ / "t.db").value();
    {
        auto deferred = Transaction::begin(db_, TransactionMode::Deferred);
        ASSERT_TRUE(deferred) << deferred.error();
        // SQLite is already inside a transaction here, although it has taken no lock yet.
        EXPECT_FALSE(db_.autocommit());
        EXPECT_TRUE(other.exec("INSERT INTO t (i) VALUES (1)"));  // nothing held yet
    }
    {
        auto immediate = Transaction::begin(db_, TransactionMode::Immediate);
        ASSERT_TRUE(immediate);
        auto refused = other.exec("INSERT INTO t (i) VALUES (2)");
        ASSERT_FALSE(refused);
        // An immediate transaction takes the write lock at its start, before it has written
        // anything itself.
        EXPECT_EQ(refused.error(), "database is locked");
    }
    // Only the insert made during the deferred transaction got through.
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM t").value_or(-1), 1);
}

TEST_F(ConnectionTest, SavepointUndoesItsOwnPartAndLeavesTheOuterTransactionOpen) {
    auto outer = Transaction::begin(db_);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (1)"));
    {
        auto part = Transaction::savepoint(db_, "part");
        ASSERT_TRUE(part) << part.error();
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (2)"));
    }  // dropped: rolled back to the savepoint
    // The outer transaction must survive the undone part; autocommit would be true if the whole
    // had been rolled back.
    EXPECT_FALSE(db_.autocommit());
    {
        // The name can be used again because the first savepoint is finished.
        auto part = Transaction::savepoint(db_, "part");
        ASSERT_TRUE(part);
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (3)"));
        ASSERT_TRUE(part->commit());
        // A second commit is refused, so a finished savepoint is not released twice.
        EXPECT_FALSE(part->commit());  // finished once
    }
    EXPECT_FALSE(db_.autocommit());
    ASSERT_TRUE(outer->commit());
    EXPECT_TRUE(db_.autocommit());
    // Row 1 belongs to the outer transaction, row 2 was undone with its savepoint, and row 3 was
    // kept by its commit.
    EXPECT_EQ(db_.query_text("SELECT group_concat(i) FROM (SELECT i FROM t ORDER BY i)").value_or(""), "1,3");

    // Outside a transaction a savepoint is one of its own, and dropping it leaves nothing.
    {
        auto alone = Transaction::savepoint(db_, "alone");
        ASSERT_TRUE(alone);
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (4)"));
    }
    // Rolling back to a savepoint does not end the transaction it opened, so the wrapper must
    // close that as well.
    EXPECT_TRUE(db_.autocommit());
    // The two rows from the first part remain, and row 4 is gone.
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM t").value_or(-1), 2);
}

TEST(Connection, OpenFailureCarriesMessage) {
    // SQLite can create a missing file but not a missing folder.
    auto opened = Connection::open("/nonexistent-folder/x.db");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "unable to open database file");
}

}  // namespace
}  // namespace mirrowdale::db
