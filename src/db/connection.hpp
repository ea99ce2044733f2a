#pragma once
// Our own thin layer over SQLite: a `Connection` owns one database handle, a `Statement` one
// prepared statement.  Every call that can fail answers `std::expected` with SQLite's own message
// as the error, so callers wrap it ("Database error: {}") without losing the cause.  Both types are
// move-only and never throw.  A connection is used by one thread at a time (the pools open their
// connections without SQLite's internal mutex); a statement must not outlive its connection.

#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace mirrowdale::db {

template <class T>
using Result = std::expected<T, std::string>;

// A prepared statement. Bind, step until it answers false, read columns while it answers true.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL ("?1").
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::span<const std::byte> blob);
    Result<void> bind_null(int index);

    // Named parameters are given with their prefix (":id", "@id", "$id").
    template <class V>
    Result<void> bind(std::string_view name, V&& value) {
        auto index = parameter_index(name);
        if (!index) return std::unexpected(index.error());
        return bind(*index, std::forward<V>(value));
    }
    Result<void> bind_null(std::string_view name);
    Result<int> parameter_index(std::string_view name) const;

    // Answers true while a row is ready, false once the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows; for statements that change data.
    Result<void> run();
    // Makes the statement ready to step again; bindings stay unless cleared.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string_view column_name(int index) const;
    bool column_is_null(int index) const;
    // SQLite's storage class of the value (SQLITE_INTEGER, SQLITE_TEXT, ..., SQLITE_NULL).
    int column_type(int index) const;
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    // No value for NULL; otherwise the value as the plain readers convert it.
    std::optional<std::int64_t> column_optional_int64(int index) const;
    std::optional<double> column_optional_double(int index) const;
    std::optional<std::string> column_optional_text(int index) const;
    // The view is valid until the next step, reset or column call of another type.
    std::string_view column_text(int index) const;
    std::string column_string(int index) const { return std::string(column_text(index)); }
    std::span<const std::byte> column_blob(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Result<void> check(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
};

// One open database handle.
class Connection {
public:
    static constexpr int kDefaultFlags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

    static Result<Connection> open(const std::filesystem::path& file, int flags = kDefaultFlags);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements separated by semicolons, one after another, stopping at the first
    // that fails. Rows that statements return are ignored.
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // A statement kept with this connection and reused: it comes back reset with cleared bindings.
    // The reference stays valid while the connection lives, or until `trim_cached` lets the
    // statement go; don't hold two uses of one text at once.
    Result<Statement*> cached(std::string_view sql);
    // Resets every kept statement.  One left on a row keeps its read snapshot open for as long as
    // the connection lives, and a connection on an old snapshot can never write again: SQLite
    // answers "database is locked" at once, without waiting.
    void reset_cached();
    // Keeps the `keep` statements asked for last and finalizes the others.  Only for a moment
    // when nobody holds a kept statement (a pool calls it as a connection comes back).
    void trim_cached(std::size_t keep);
    std::size_t cached_count() const { return cache_.size(); }

    // The first column of the first row of a query; an error when there is no row.
    Result<std::int64_t> query_int64(std::string_view sql);
    Result<std::string> query_text(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    // SQLite's extended result code of the last failure on this connection.
    int error_code() const;
    std::string error_message() const;
    // True outside an explicit transaction.
    bool autocommit() const;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    struct Kept {
        std::unique_ptr<Statement> statement;
        std::uint64_t last_use = 0;
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Kept> cache_;
    std::uint64_t uses_ = 0;
};

// One value to one parameter: an empty optional or `std::nullopt` binds NULL, unsigned and bool
// values bind as integers (an unsigned value above INT64_MAX is refused, never wrapped).
template <class T>
Result<void> bind_value(Statement& statement, int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullopt_t>) {
        return statement.bind_null(index);
    } else if constexpr (requires {
                             value.has_value();
                             *value;
                         }) {
        return value ? bind_value(statement, index, *value) : statement.bind_null(index);
    } else if constexpr (std::is_same_v<U, bool>) {
        return statement.bind(index, std::int64_t{value ? 1 : 0});
    } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
        if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(std::string("integer too large for SQLite"));
        return statement.bind(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<U>) {
        return statement.bind(index, static_cast<std::int64_t>(value));
    } else {
        return statement.bind(index, value);
    }
}

// Binds the values to ?1, ?2, ... in order; stops at the first that fails.
template <class... V>
Result<void> bind_all(Statement& statement, const V&... values) {
    int index = 0;
    Result<void> bound;
    ((bound = bound ? bind_value(statement, ++index, values) : bound), ...);
    return bound;
}

namespace detail {

template <class... V>
Result<void> run_bound(Statement& statement, const V&... values) {
    if (auto bound = bind_all(statement, values...); !bound) return bound;
    return statement.run();
}

template <class Read, class... V>
auto first_row(Statement& statement, Read& read, const V&... values)
    -> Result<std::optional<std::invoke_result_t<Read&, Statement&>>> {
    if (auto bound = bind_all(statement, values...); !bound) return std::unexpected(bound.error());
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return std::optional<std::invoke_result_t<Read&, Statement&>>(read(statement));
}

template <class Read, class... V>
auto every_row(Statement& statement, Read& read, const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Statement&>>> {
    if (auto bound = bind_all(statement, values...); !bound) return std::unexpected(bound.error());
    std::vector<std::invoke_result_t<Read&, Statement&>> rows;
    for (;;) {
        auto row = statement.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        rows.push_back(read(statement));
    }
}

// A kept statement reset when the call is done, so no read snapshot outlasts it.
struct ResetAfter {
    Statement& statement;
    ~ResetAfter() { statement.reset(); }
};

}  // namespace detail

// Prepares `sql`, binds the values to ?1, ?2, ... in order and steps it to its end: for the
// statements that change rows. Answers SQLite's message of the first call that fails.
template <class... V>
Result<void> execute_bound(Connection& connection, std::string_view sql, const V&... values) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return detail::run_bound(*statement, values...);
}

// As `execute_bound`, answering the number of rows the statement changed.
template <class... V>
Result<int> execute_counted(Connection& connection, std::string_view sql, const V&... values) {
    if (auto ran = execute_bound(connection, sql, values...); !ran) return std::unexpected(ran.error());
    return connection.changes();
}

// The first row of a query as `read` makes it from the statement, or no value when there is none.
template <class Read, class... V>
auto query_one(Connection& connection, std::string_view sql, Read read, const V&... values)
    -> Result<std::optional<std::invoke_result_t<Read&, Statement&>>> {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return detail::first_row(*statement, read, values...);
}

// Every row of a query, each as `read` makes it from the statement.
template <class Read, class... V>
auto query_all(Connection& connection, std::string_view sql, Read read, const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Statement&>>> {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return detail::every_row(*statement, read, values...);
}

// The rows of a `query_all` whose `read` answers an optional: those it made nothing of (a value
// of the wrong kind) are left out.
template <class T>
std::vector<T> present_rows(std::vector<std::optional<T>> rows) {
    std::vector<T> present;
    present.reserve(rows.size());
    for (auto& row : rows)
        if (row) present.push_back(std::move(*row));
    return present;
}

// The same three on the connection's kept statement of `sql` (`Connection::cached`), for
// statements that repeat: prepared once per connection, reset again before the call answers.
//     db::query_one(db::kept, connection, "SELECT ...", read, id)
struct KeptStatement {};
inline constexpr KeptStatement kept{};

namespace detail {

// The prelude of the kept forms: the connection's kept statement of `sql`, handed to `use` and
// reset once it answers; an error of the preparation is the answer, in `use`'s own result type.
template <class Use>
auto with_kept(Connection& connection, std::string_view sql, Use use) -> std::invoke_result_t<Use&, Statement&> {
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(statement.error());
    ResetAfter reset{**statement};
    return use(**statement);
}

}  // namespace detail

template <class... V>
Result<void> execute_bound(KeptStatement, Connection& connection, std::string_view sql, const V&... values) {
    return detail::with_kept(connection, sql,
                             [&](Statement& statement) { return detail::run_bound(statement, values...); });
}

template <class Read, class... V>
auto query_one(KeptStatement, Connection& connection, std::string_view sql, Read read, const V&... values)
    -> Result<std::optional<std::invoke_result_t<Read&, Statement&>>> {
    return detail::with_kept(connection, sql,
                             [&](Statement& statement) { return detail::first_row(statement, read, values...); });
}

template <class Read, class... V>
auto query_all(KeptStatement, Connection& connection, std::string_view sql, Read read, const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Statement&>>> {
    return detail::with_kept(connection, sql,
                             [&](Statement& statement) { return detail::every_row(statement, read, values...); });
}

}  // namespace mirrowdale::db
