#pragma once
// `memory_rows(?1)`: a table-valued SQL function over rows held in this process's memory, so that
// one INSERT ... SELECT moves a whole batch of rows read elsewhere (another database) into a
// table, or one query tests a whole batch against a table, in place of a statement per row.
//
// The rows are handed over by binding a `MemoryRows` to the argument with `bind_memory_rows`;
// SQLite passes it on as an opaque pointer that SQL text can neither make nor read, so anything
// else given as the argument (a number, a text, NULL, a pointer of another kind) reads as no rows.
//
// Columns: `seq`, the row's position in the batch from 0 (ordering by it costs nothing), then
// `c0` to `c31`, the row's values in order, each with its own type (integer, real, text or NULL);
// a row with fewer values reads NULL in the columns past them.
//
//   INSERT INTO t (a, b) SELECT c0, c1 FROM memory_rows(?1) ORDER BY seq
//
// The module is eponymous only (no CREATE VIRTUAL TABLE) and usable only in statements of the
// program itself, never from a trigger or a view, so no schema can come to depend on it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// One value of a row: NULL, an integer, a real or a text.  A text is a view: whoever fills a
// batch keeps the characters.
using MemoryValue = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// A batch of rows for `memory_rows`.  It refers to the values it is given rather than copying
// them: they, their texts and the batch must outlive every statement run over it.
class MemoryRows {
public:
    static constexpr std::size_t kMaxColumns = 32;

    // Appends one row whose values are `parts` one after the other (the first kMaxColumns of them
    // are seen).
    void add(std::initializer_list<std::span<const MemoryValue>> parts);
    void reserve(std::size_t rows, std::size_t parts_per_row = 1);
    void clear();

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // Value `column` of row `row`; nullptr past the row's values.
    const MemoryValue* value(std::size_t row, std::size_t column) const;

private:
    struct Row {
        std::uint32_t first_part = 0;
        std::uint32_t parts = 0;
    };
    std::vector<std::span<const MemoryValue>> parts_;
    std::vector<Row> rows_;
};

// Makes `memory_rows` known to the connection.
Result<void> register_memory_rows(Connection& connection);

// Binds `rows` to parameter `index` (from 1) as the argument of `memory_rows`.
Result<void> bind_memory_rows(Statement& statement, int index, const MemoryRows& rows);

}  // namespace mirrowdale::db
