#pragma once
// The one way an error is forwarded.  libstdc++ 12 has no `std::expected::and_then`, so these are
// macros, each a declaration or a plain `if` (no statement-expressions, which g++ 12 gets wrong
// around `co_await`):
//
//     TRY(rows, load_rows(db));             // `auto rows` holds the value, or its error returns
//     TRY_SET(plane.stride, read_int(m));   // assigns to something that already exists
//     TRY_OK(statement.run());              // for `expected<void, E>` or a value not needed
//     TRY_DB(rows, db::query_all(...));     // SQLite's message returns as "Database error: {}"
//     TRY_DB_OK(db::execute_bound(...));
//     TRY_WITH(connection, pool.get(), util::pool_error);   // any wrapping of the error
//
// In a coroutine the same forms start with `CO_` and `co_return` the error.  An awaited value is
// named in the macro's own variable, so no temporary lives across the suspension:
//
//     CO_TRY(answer, co_await ask(peer));
//
// `TRY`, `TRY_SET` and `TRY_OK` return the error as it is; the function must answer the same
// error type.  `TRY_DB` wraps the text error of a `db::` call into the caller's error type:
// `util::db_error` for an `ApiError`, `util::db_error_text` for a string.  Each form is one or
// more statements, not an expression: give it a line of its own, and braces under an `if`.

#include <string>
#include <string_view>
#include <utility>

#include "util/api_error.hpp"

namespace mirrowdale::util {

// A database failure on its way to whichever error type the caller answers.
struct DatabaseFailure {
    std::string message;
    operator ApiError() const { return db_error(message); }
    operator std::string() const { return db_error_text(message); }
};

}  // namespace mirrowdale::util

#define MIRROWDALE_TRY_CAT_(a, b) a##b
#define MIRROWDALE_TRY_CAT(a, b) MIRROWDALE_TRY_CAT_(a, b)

#define MIRROWDALE_TRY_ERROR_(r) std::unexpected(std::move(r).error())
#define MIRROWDALE_TRY_DB_ERROR_(r) std::unexpected(::mirrowdale::util::DatabaseFailure{std::string(r.error())})

#define TRY(var, expr)                                                                                   \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                                       \
    if (!MIRROWDALE_TRY_CAT(var, _tried)) return MIRROWDALE_TRY_ERROR_(MIRROWDALE_TRY_CAT(var, _tried)); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define TRY_SET(target, expr)                                              \
    do {                                                                   \
        auto try_set_result = (expr);                                      \
        if (!try_set_result) return MIRROWDALE_TRY_ERROR_(try_set_result); \
        target = std::move(*try_set_result);                               \
    } while (0)

#define TRY_OK(expr) \
    if (auto try_ok_result = (expr); !try_ok_result) return MIRROWDALE_TRY_ERROR_(try_ok_result)

#define TRY_DB(var, expr)                                                                                   \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                                          \
    if (!MIRROWDALE_TRY_CAT(var, _tried)) return MIRROWDALE_TRY_DB_ERROR_(MIRROWDALE_TRY_CAT(var, _tried)); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define TRY_DB_OK(expr) \
    if (auto try_ok_result = (expr); !try_ok_result) return MIRROWDALE_TRY_DB_ERROR_(try_ok_result)

#define TRY_WITH(var, expr, wrap)                                                         \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                        \
    if (!MIRROWDALE_TRY_CAT(var, _tried))                                                 \
        return std::unexpected(wrap(std::move(MIRROWDALE_TRY_CAT(var, _tried)).error())); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define CO_TRY_WITH(var, expr, wrap)                                                         \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                           \
    if (!MIRROWDALE_TRY_CAT(var, _tried))                                                    \
        co_return std::unexpected(wrap(std::move(MIRROWDALE_TRY_CAT(var, _tried)).error())); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define CO_TRY(var, expr)                                                                                   \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                                          \
    if (!MIRROWDALE_TRY_CAT(var, _tried)) co_return MIRROWDALE_TRY_ERROR_(MIRROWDALE_TRY_CAT(var, _tried)); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define CO_TRY_SET(target, expr)                                              \
    do {                                                                      \
        auto try_set_result = (expr);                                         \
        if (!try_set_result) co_return MIRROWDALE_TRY_ERROR_(try_set_result); \
        target = std::move(*try_set_result);                                  \
    } while (0)

#define CO_TRY_OK(expr) \
    if (auto try_ok_result = (expr); !try_ok_result) co_return MIRROWDALE_TRY_ERROR_(try_ok_result)

#define CO_TRY_DB(var, expr)                                                                                   \
    auto MIRROWDALE_TRY_CAT(var, _tried) = (expr);                                                             \
    if (!MIRROWDALE_TRY_CAT(var, _tried)) co_return MIRROWDALE_TRY_DB_ERROR_(MIRROWDALE_TRY_CAT(var, _tried)); \
    auto var = std::move(*MIRROWDALE_TRY_CAT(var, _tried))

#define CO_TRY_DB_OK(expr) \
    if (auto try_ok_result = (expr); !try_ok_result) co_return MIRROWDALE_TRY_DB_ERROR_(try_ok_result)
