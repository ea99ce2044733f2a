/*
 * Reads and changes rows of `users` for signing in and for managing accounts. Reads test the
 * SQLite type of every column before building a struct, since SQLite can hold any type in an
 * ordinary column and would silently convert it. Listing and finding by id share one column list
 * and one row reader, while the login lookup has its own because it also needs the password
 * columns. Writes bind their values, and flags go in as integers so that the readers accept them
 * again.
 */
#include "db/user_accounts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// The order is fixed by read_account, which reads these columns by index 0 to 6. The trailing
// newline separates the list from the FROM that each query appends.
constexpr std::string_view kUserColumns =
    "SELECT id, username, is_active, access_level, can_write, created_at, last_login\n";

bool text_or_null(const Statement& s, int column) {
    const int type = s.column_type(column);
    return type == SQLITE_TEXT || type == SQLITE_NULL;
}

// Only the two timestamps may be NULL; a wrong type in any other column, or a timestamp that is
// neither text nor NULL, makes the whole row read as nothing.
std::optional<UserAccount> read_account(Statement& s) {
    if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_INTEGER ||
        s.column_type(3) != SQLITE_TEXT || s.column_type(4) != SQLITE_INTEGER || !text_or_null(s, 5) ||
        !text_or_null(s, 6)) {
        return std::nullopt;
    }
    return UserAccount{s.column_int64(0),      s.column_string(1),        s.column_int64(2) != 0,   s.column_string(3),
                       s.column_int64(4) != 0, s.column_optional_text(5), s.column_optional_text(6)};
}

}  // namespace

// The caller can't tell a failed query from an unknown name, because both come back as nothing. An
// inactive account is still returned with its flag, so the caller has to look at `is_active`.
std::optional<LoginAccount> find_login_account(Connection& connection, std::string_view username) {
    auto row = query_one(
        connection,
        "SELECT id, username, password_hash, is_active, access_level, can_write, password_changed_at FROM users "
        "WHERE username = ?1",
        [](Statement& s) -> std::optional<LoginAccount> {
            if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT ||
                s.column_type(2) != SQLITE_TEXT || s.column_type(3) != SQLITE_INTEGER ||
                s.column_type(4) != SQLITE_TEXT || s.column_type(5) != SQLITE_INTEGER ||
                (s.column_type(6) != SQLITE_INTEGER && s.column_type(6) != SQLITE_NULL)) {
                return std::nullopt;
            }
            std::optional<std::int64_t> changed;
            if (s.column_type(6) == SQLITE_INTEGER) changed = s.column_int64(6);
            return LoginAccount{s.column_int64(0),
                                s.column_string(1),
                                s.column_string(2),
                                s.column_int64(3) != 0,
                                s.column_string(4),
                                s.column_int64(5) != 0,
                                changed};
        },
        username);
    // Three cases end here: the query failed, no row matched (`*row` is empty), or the row was
    // found but its types were wrong (`**row` is empty inside).
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

// `now` is stored as text exactly as given, the type read_account expects of `last_login`.
void record_login(Connection& connection, std::int64_t user_id, std::string_view now) {
    (void)execute_bound(connection, "UPDATE users SET last_login = ?1 WHERE id = ?2", now, user_id);
}

Result<std::vector<UserAccount>> list_user_accounts(Connection& connection) {
    // A failure part-way is reported, never answered as a shorter list.
    TRY(rows, query_all(connection, fmt::format("{}FROM users ORDER BY username", kUserColumns), read_account));
    // read_account yields an empty optional for an unreadable row, and those are dropped here, so
    // one bad row doesn't hide the other accounts.
    return present_rows(std::move(rows));
}

Result<std::optional<UserAccount>> find_user_account(Connection& connection, std::int64_t user_id) {
    TRY(row, query_one(connection, fmt::format("{}FROM users WHERE id = ?1", kUserColumns), read_account, user_id));
    // An empty `row` means no such id; a row that read_account refused is an empty optional inside
    // it, and both answer nothing.
    if (!row) return std::nullopt;
    return std::move(*row);
}

// Counts rows without reading their other columns, so a name is taken even when its account is
// inactive or unreadable to find_login_account.
Result<bool> username_taken(Connection& connection, std::string_view username) {
    TRY(count, query_one(
                   connection, "SELECT COUNT(*) FROM users WHERE username = ?1",
                   [](Statement& s) { return s.column_int64(0); }, username));
    return count && *count > 0;
}

Result<std::int64_t> insert_user_account(Connection& connection, const NewUserAccount& account,
                                         std::string_view created_at) {
    TRY_OK(execute_bound(connection,
                         "INSERT INTO users (username, password_hash, is_active, access_level, can_write, created_at)\n"
                         "VALUES (?1, ?2, 1, ?3, ?4, ?5)",
                         std::string_view(account.username), std::string_view(account.password_hash),
                         std::string_view(account.access_level), account.can_write ? 1 : 0, created_at));
    // The rowid is that of the connection's latest insert, so it must be read before anything else
    // is inserted on the same connection.
    return connection.last_insert_rowid();
}

// Builds one UPDATE with numbered placeholders: two changes give "a = ?1, b = ?2" and the id
// becomes ?3. Column names become part of the SQL text, so they must be the caller's own
// constants; only the values are bound. At least one change is needed, as an empty SET list does
// not prepare and comes back as an error.
Result<int> update_user_account(Connection& connection, std::int64_t user_id, const UserAccountChanges& changes) {
    std::vector<std::string> assignments;
    for (std::size_t i = 0; i < changes.size(); ++i)
        assignments.push_back(fmt::format("{} = ?{}", changes[i].first, i + 1));
    TRY(statement, connection.prepare(fmt::format("UPDATE users SET {} WHERE id = ?{}", fmt::join(assignments, ", "),
                                                  changes.size() + 1)));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const int index = int(i + 1);
        // The visit binds a string as text and an integer as an integer, at the index its
        // placeholder was given above.
        TRY_OK(std::visit([&](const auto& v) { return bind_value(statement, index, v); }, changes[i].second));
    }
    TRY_OK(statement.bind(int(changes.size() + 1), user_id));
    TRY_OK(statement.run());
    return connection.changes();
}

Result<int> delete_user_account(Connection& connection, std::int64_t user_id) {
    return execute_counted(connection, "DELETE FROM users WHERE id = ?1", user_id);
}

}  // namespace mirrowdale::db
