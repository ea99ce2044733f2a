#pragma once
// The `users` table of library.db: the accounts that sign in to the server, read and changed for
// the login and account routes.  A row whose columns do not hold their declared types (a database
// edited by hand) counts as no account at all, never as a half-read one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// What a login checks.
struct LoginAccount {
    std::int64_t id;
    std::string username;
    std::string password_hash;
    bool is_active;
    std::string access_level;
    bool can_write;
    // When the password last changed (Unix seconds); nothing when it never did.
    std::optional<std::int64_t> password_changed_at = std::nullopt;
};

// The account of `username`; nothing when there is none or it cannot be read.
std::optional<LoginAccount> find_login_account(Connection& connection, std::string_view username);
// Stamps the account's last login; a failure is not the login's concern and is let go.
void record_login(Connection& connection, std::int64_t user_id, std::string_view now);

// An account as the account routes show it.
struct UserAccount {
    std::int64_t id;
    std::string username;
    bool is_active;
    std::string access_level;
    bool can_write;
    std::optional<std::string> created_at;
    std::optional<std::string> last_login;
};

// Every readable account, by username.
Result<std::vector<UserAccount>> list_user_accounts(Connection& connection);
Result<std::optional<UserAccount>> find_user_account(Connection& connection, std::int64_t user_id);

struct NewUserAccount {
    std::string username;
    std::string password_hash;
    std::string access_level;
    bool can_write;
};

Result<bool> username_taken(Connection& connection, std::string_view username);
// Inserts an active account created at `created_at`; answers its id.
Result<std::int64_t> insert_user_account(Connection& connection, const NewUserAccount& account,
                                         std::string_view created_at);

// Columns to set, each to a text or an integer, in order.
using UserAccountValue = std::variant<std::string, std::int64_t>;
using UserAccountChanges = std::vector<std::pair<std::string_view, UserAccountValue>>;
// The number of accounts changed: 0 when there is none with that id.
Result<int> update_user_account(Connection& connection, std::int64_t user_id, const UserAccountChanges& changes);
Result<int> delete_user_account(Connection& connection, std::int64_t user_id);

}  // namespace mirrowdale::db
