#pragma once
// The routes under /api/users: login, token verification and media tokens, and the management of
// user accounts (list, read, create, change, delete).  Accounts always live in the primary
// library's library.db, whichever library a client otherwise uses.

#include "server/route_table.hpp"

namespace mirrowdale::routes::users {

// The largest request body these routes read; their records are a few short texts.
inline constexpr std::uint64_t kUserRouteBodyLimit = 16'384;

// Login: 5 attempts per client address in 900 seconds.
inline constexpr std::size_t kLoginMaxAttempts = 5;
inline constexpr std::int64_t kLoginWindowSeconds = 900;
// Logins to one account name within the same window, from all addresses together: guesses spread
// over many addresses meet this limit.
inline constexpr std::size_t kLoginAccountMaxAttempts = 20;

void register_users_routes(server::Router& router);

}  // namespace mirrowdale::routes::users
