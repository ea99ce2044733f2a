/*
 * Tries the macros that unwrap an expected value or leave the enclosing function with its error,
 * in plain functions and in coroutines. Small helpers supply steps that pass or fail on request,
 * the forwarding functions chain them, and the tests check which error came out and how far the
 * function got.
 */
#include "util/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace mirrowdale::util {
namespace {

using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

Text text(bool ok, std::string value) {
    if (!ok) return std::unexpected("no " + value);
    return value;
}
Done done(bool ok) {
    if (!ok) return std::unexpected(std::string("not done"));
    return {};
}

// Each form against a failing and a passing step: what comes back, and whether the code after
// the step ran.
std::expected<std::string, std::string> forward(bool first, bool second, int& reached) {
    // reached counts the steps passed: 0 when the first fails, 1 when the second does, 2 when both
    // pass.
    TRY(a, text(first, "a"));
    ++reached;
    TRY_OK(done(second));
    ++reached;
    std::string b;
    TRY_SET(b, text(true, "b"));
    return a + b;
}

ApiResult<std::string> forward_db(bool first, bool second) {
    TRY_DB(a, text(first, "such table"));
    TRY_DB_OK(done(second));
    // The last argument converts the error text to the function's error type. This step always
    // passes, so only the unwrapping is tested here.
    TRY_WITH(c, text(true, "c"), pool_error);
    return a + c;
}

// With a string as error type the same macro yields the prefixed text instead of an ApiError.
std::expected<int, std::string> forward_db_text(bool ok) {
    TRY_DB_OK(done(ok));
    return 1;
}

// A value that only moves: the forms move it out, never copy.
std::expected<std::unique_ptr<int>, std::string> boxed(int v) { return std::make_unique<int>(v); }
std::expected<int, std::string> unbox() {
    TRY(box, boxed(4));
    return *box;
}

boost::asio::awaitable<Text> later(bool ok, std::string value) { co_return text(ok, std::move(value)); }

boost::asio::awaitable<ApiResult<std::string>> forward_awaited(bool first, bool second) {
    // A coroutine may not use a plain return, which is why it needs forms of its own.
    CO_TRY_DB(a, co_await later(first, "such table"));
    CO_TRY_WITH(b, co_await later(second, "b"), ApiError::internal);
    std::string c;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    CO_TRY_SET(c, (std::expected<std::string, ApiError>("c")));
    CO_TRY(d, (std::expected<std::string, ApiError>("d")));
    CO_TRY_OK((std::expected<void, ApiError>()));
    co_return a + b + c + d;
}

TEST(Try, EachFormForwardsTheErrorAndStopsOrGoesOnWithTheValue) {
    int reached = 0;
    EXPECT_EQ(forward(false, true, reached), Text(std::unexpected("no a")));
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(forward(true, false, reached), Text(std::unexpected("not done")));
    EXPECT_EQ(reached, 1);
    reached = 0;
    EXPECT_EQ(forward(true, true, reached), Text("ab"));
    EXPECT_EQ(reached, 2);
    EXPECT_EQ(unbox(), 4);
}

TEST(Try, DatabaseFormsWrapTheMessageForTheCallersErrorType) {
    auto failed = forward_db(false, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ApiErrorKind::Internal);
    EXPECT_EQ(failed.error().message, "Database error: no such table");
    EXPECT_EQ(forward_db(true, false).error().message, "Database error: not done");
    EXPECT_EQ(forward_db(true, true).value(), "such tablec");
    EXPECT_EQ(forward_db_text(false), (std::expected<int, std::string>(std::unexpected("Database error: not done"))));
    EXPECT_EQ(forward_db_text(true), 1);
}

TEST(Try, CoroutineFormsForwardAnAwaitedError) {
    boost::asio::io_context io;
    auto run = [&](bool first, bool second) {
        auto answer = boost::asio::co_spawn(io, forward_awaited(first, second), boost::asio::use_future);
        // Once run() has run out of work the context counts as stopped, so each further round
        // needs restart() first. After run() the future is ready and get() does not block.
        io.restart();
        io.run();
        return answer.get();
    };
    EXPECT_EQ(run(false, true).error().message, "Database error: no such table");
    auto internal = run(true, false);
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error().kind, ApiErrorKind::Internal);
    // ApiError::internal takes the message as it is, without the database prefix.
    EXPECT_EQ(internal.error().message, "no b");
    EXPECT_EQ(run(true, true).value(), "such tablebcd");
}

}  // namespace
}  // namespace mirrowdale::util
