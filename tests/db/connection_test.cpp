#include "db/connection.hpp"
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <array>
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
    testing::TempDir dir_;
    Connection db_;
};

TEST_F(ConnectionTest, BindsEveryTypeByIndexAndNameAndReadsItBack) {
    auto insert = db_.prepare("INSERT INTO t (i, r, s, b) VALUES (?1, :r, @s, $b)");
    ASSERT_TRUE(insert) << insert.error();
    std::array<std::byte, 3> blob{std::byte{0}, std::byte{0xff}, std::byte{7}};
    ASSERT_TRUE(insert->bind(1, std::int64_t{1} << 40));
    ASSERT_TRUE(insert->bind(":r", 2.5));
    ASSERT_TRUE(insert->bind("@s", std::string_view("h\0i", 3)));
    ASSERT_TRUE(insert->bind("$b", std::span<const std::byte>(blob)));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(db_.last_insert_rowid(), 1);

    // Reuse after reset: an empty text stays a text, a null stays null.
    insert->reset();
    ASSERT_TRUE(insert->bind_null(1));
    ASSERT_TRUE(insert->bind(":r", 0.0));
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
        EXPECT_EQ(done.error(), message);
    }
    auto statement = db_.prepare("SELECT ?1");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->bind(":missing", 1).error(), "no such parameter: :missing");
    EXPECT_EQ(db_.query_int64("SELECT 1 WHERE 0").error(), "query returned no rows");
}

TEST_F(ConnectionTest, BatchStopsAtFirstFailure) {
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
    ASSERT_EQ((*first)->step(), true);
    auto again = db_.cached("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    ASSERT_EQ((*again)->step(), true);
    EXPECT_TRUE((*again)->column_is_null(0));
}

// Trimming keeps the statements asked for last, where they were, and a dropped text is prepared
// anew when asked for again.
TEST_F(ConnectionTest, TrimKeepsTheStatementsUsedLast) {
    std::vector<Statement*> made;
    for (int i = 0; i < 5; ++i) made.push_back(db_.cached(fmt::format("SELECT {}", i)).value());
    ASSERT_EQ(db_.cached("SELECT 0").value(), made[0]);  // used again: now the latest
    db_.trim_cached(2);
    EXPECT_EQ(db_.cached_count(), 2u);
    EXPECT_EQ(db_.cached("SELECT 0").value(), made[0]);
    EXPECT_EQ(db_.cached("SELECT 4").value(), made[4]);
    EXPECT_EQ(db_.cached_count(), 2u);
    auto again = db_.cached("SELECT 2");
    ASSERT_TRUE(again);
    ASSERT_EQ((*again)->step(), true);
    EXPECT_EQ((*again)->column_int64(0), 2);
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
    EXPECT_TRUE(db_.autocommit());
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db_.exec("INSERT INTO t (i) VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(db_.query_int64("SELECT count(*) FROM t").value_or(-1), 1);
}

TEST(Connection, OpenFailureCarriesMessage) {
    auto opened = Connection::open("/nonexistent-folder/x.db");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "unable to open database file");
}

}  // namespace
}  // namespace mirrowdale::db
