// memory_rows(?1) on a connection set up as the pools set theirs up: rows come back with their
// own types and in batch order, and an argument that is not a batch reads as no rows.

#include "db/memory_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pragma_customizer.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using namespace std::literals;

class MemoryRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(dir_ / "t.db");
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
        ASSERT_TRUE(pragma_customizer_on_acquire(db_));
    }

    // Every row of `sql` with the batch bound to ?1, each column as "type:value".
    std::vector<std::string> rows_of(std::string_view sql, const MemoryRows& rows) {
        auto statement = db_.prepare(sql);
        EXPECT_TRUE(statement) << statement.error();
        if (!statement) return {};
        EXPECT_TRUE(bind_memory_rows(*statement, 1, rows));
        return read(*statement);
    }
    static std::vector<std::string> read(Statement& statement) {
        std::vector<std::string> out;
        while (statement.step().value_or(false)) {
            std::string row;
            for (int c = 0; c < statement.column_count(); ++c) {
                static constexpr const char* kTypes[] = {"?", "int", "real", "text", "blob", "null"};
                row += (c ? " " : "") + std::string(kTypes[sqlite3_column_type(statement.handle(), c)]) + ":" +
                       statement.column_string(c);
            }
            out.push_back(row);
        }
        return out;
    }

    testing::TempDir dir_;
    Connection db_;
};

TEST_F(MemoryRowsTest, RowsComeBackTypedInBatchOrder) {
    const std::vector<MemoryValue> first{std::int64_t{1} << 40, 2.5, "a\0b"sv, std::monostate{}};
    const std::vector<MemoryValue> second{std::int64_t{-7}};
    const std::vector<MemoryValue> tail{"joined"sv};
    MemoryRows rows;
    rows.add({std::span(first)});
    rows.add({std::span(second), std::span(tail)});  // parts make one row

    EXPECT_EQ(rows_of("SELECT seq, c0, c1, c2, c3, c31 FROM memory_rows(?1) ORDER BY seq", rows),
              (std::vector<std::string>{"int:0 int:1099511627776 real:2.5 text:a\0b null: null:"s,
                                        "int:1 int:-7 text:joined null: null: null:"}));

    // The use it is made for: a whole batch into a table with one statement, in batch order.
    ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)"));
    auto insert = db_.prepare("INSERT INTO t (a, b) SELECT c0, c1 FROM memory_rows(?1) ORDER BY seq");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(bind_memory_rows(*insert, 1, rows));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(db_.changes(), 2);
    auto stored = db_.prepare("SELECT id, a, b FROM t ORDER BY id");
    ASSERT_TRUE(stored);
    EXPECT_EQ(read(*stored),
              (std::vector<std::string>{"int:1 int:1099511627776 real:2.5", "int:2 int:-7 text:joined"}));
}

TEST_F(MemoryRowsTest, AnEmptyBatchHasNoRows) {
    MemoryRows rows;
    EXPECT_TRUE(rows_of("SELECT * FROM memory_rows(?1)", rows).empty());
    EXPECT_EQ(rows_of("SELECT COUNT(*) FROM memory_rows(?1)", rows), (std::vector<std::string>{"int:0"}));
}

// Only a batch bound by bind_memory_rows is one: SQL can name no address, and a pointer under
// another tag is not ours.
TEST_F(MemoryRowsTest, AnythingButABatchReadsAsNoRows) {
    const std::vector<MemoryValue> values{std::int64_t{1}};
    MemoryRows rows;
    rows.add({std::span(values)});
    auto count = [&](auto bind) {
        auto statement = db_.prepare("SELECT COUNT(*) FROM memory_rows(?1)");
        EXPECT_TRUE(statement) << statement.error();
        bind(*statement);
        return read(*statement);
    };
    const std::vector<std::string> none{"int:0"};
    EXPECT_EQ(count([](Statement&) {}), none) << "unbound";
    EXPECT_EQ(count([](Statement& s) { (void)s.bind_null(1); }), none);
    EXPECT_EQ(count([&](Statement& s) {
                  (void)s.bind(1, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&rows)));
              }),
              none);
    EXPECT_EQ(count([&](Statement& s) { sqlite3_bind_pointer(s.handle(), 1, &rows, "another.kind", nullptr); }), none);
    EXPECT_EQ(count([&](Statement& s) { (void)bind_memory_rows(s, 1, rows); }), std::vector<std::string>{"int:1"});

    auto bare = db_.prepare("SELECT COUNT(*) FROM memory_rows");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(read(*bare), none);
}

TEST_F(MemoryRowsTest, NoSchemaCanUseIt) {
    EXPECT_FALSE(db_.exec("CREATE VIRTUAL TABLE v USING memory_rows"));
    ASSERT_TRUE(db_.exec("CREATE VIEW v AS SELECT c0 FROM memory_rows(NULL)"));
    EXPECT_FALSE(db_.prepare("SELECT * FROM v")) << "a view may not read it";
}

}  // namespace
}  // namespace mirrowdale::db
