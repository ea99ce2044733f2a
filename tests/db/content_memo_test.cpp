#include "db/content_memo.hpp"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

Connection open_wal(const std::filesystem::path& file) {
    auto c = Connection::open(file);
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;"));
    return std::move(*c);
}

// The version moves on with a commit of this connection or of another one, and stays put while
// only reads happen; a memo answers only for the version its value was read at.
TEST(ContentMemo, FollowsEveryCommitOfAnyConnection) {
    testing::TempDir dir;
    auto reader = open_wal(dir / "t.db");
    auto writer = open_wal(dir / "t.db");
    ASSERT_TRUE(writer.exec("CREATE TABLE t (x INTEGER)"));

    auto version = [&] {
        auto v = data_version(reader);
        EXPECT_TRUE(v) << v.error();
        return v.value_or(0);
    };
    const auto v1 = version();
    ASSERT_TRUE(reader.query_int64("SELECT count(*) FROM t"));
    EXPECT_EQ(version(), v1);

    ContentMemo* memo = ContentMemo::of(reader);
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(ContentMemo::of(reader), memo);
    EXPECT_NE(ContentMemo::of(writer), memo);
    memo->remember("count", v1, 0);
    memo->remember_text("count", v1, "text of its own");
    EXPECT_EQ(memo->find("count", v1), 0);
    EXPECT_EQ(memo->find_text("count", v1), "text of its own");

    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
    const auto v2 = version();
    EXPECT_NE(v2, v1);
    EXPECT_EQ(memo->find("count", v2), std::nullopt);
    EXPECT_EQ(memo->find_text("count", v2), std::nullopt);

    ASSERT_TRUE(reader.exec("INSERT INTO t VALUES (2)"));
    const auto v3 = version();
    EXPECT_NE(v3, v2);
    EXPECT_NE(v3, v1);
}

// Between commits the version is answered without a read of the file (from the WAL index); each
// way the content can change under a reader still moves it on: another connection, another
// process, the reader itself, a WAL restarted after a full checkpoint, and a database that is not
// in WAL mode at all.
TEST(ContentMemo, VersionAnsweredBetweenCommitsFollowsEveryKindOfCommit) {
    struct Case {
        const char* name;
        const char* journal_mode;
        std::function<void(Connection& reader, Connection& writer, const std::filesystem::path& file)> commit;
    };
    const auto insert = [](Connection& c) { ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)")); };
    const Case cases[] = {
        {"another connection", "WAL", [&](Connection&, Connection& writer, auto&) { insert(writer); }},
        {"the reader itself", "WAL", [&](Connection& reader, Connection&, auto&) { insert(reader); }},
        {"another process", "WAL",
         [](Connection&, Connection&, const std::filesystem::path& file) {
             const auto command = fmt::format(
                 "sqlite3 '{}' 'PRAGMA busy_timeout = 5000; INSERT INTO t VALUES (1);' >/dev/null", file.string());
             ASSERT_EQ(std::system(command.c_str()), 0);
         }},
        {"a restarted WAL", "WAL",
         [&](Connection&, Connection& writer, auto&) {
             // The next commit writes the WAL from its first frame again, under new salts.
             ASSERT_TRUE(writer.query_int64("PRAGMA wal_checkpoint(TRUNCATE)"));
             insert(writer);
         }},
        {"a rollback journal", "DELETE", [&](Connection&, Connection& writer, auto&) { insert(writer); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir / "t.db";
        auto open = [&] {
            auto connection = Connection::open(file);
            EXPECT_TRUE(connection) << connection.error();
            EXPECT_TRUE(
                connection->exec(fmt::format("PRAGMA journal_mode = {}; PRAGMA busy_timeout = 5000;", c.journal_mode)));
            return std::move(*connection);
        };
        auto writer = open();
        ASSERT_TRUE(writer.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (0)"));
        auto reader = open();
        ASSERT_NE(ContentMemo::of(reader), nullptr);
        auto version = [&] {
            auto v = data_version(reader);
            EXPECT_TRUE(v) << v.error();
            return v.value_or(0);
        };
        const auto before = version();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(version(), before);
        ASSERT_TRUE(reader.query_int64("SELECT count(*) FROM t"));
        EXPECT_EQ(version(), before);

        c.commit(reader, writer, file);
        const auto after = version();
        EXPECT_NE(after, before);
        EXPECT_EQ(version(), after);
        EXPECT_EQ(reader.query_int64("SELECT count(*) FROM t").value_or(0), 2);
        // Nothing here makes a WAL index for a database that has none.
        EXPECT_EQ(std::filesystem::exists(dir / "t.db-shm"), std::string_view(c.journal_mode) == "WAL");
    }
}

// The epoch is one number for every connection to the file: it stays put while nothing is
// committed, and whichever connection asks first after a commit of any kind finds a later one, a
// connection opened only after the commit included. It never goes back.
TEST(ContentMemo, EpochMovesOnForEveryConnectionAfterAnyCommit) {
    struct Case {
        const char* name;
        std::function<void(Connection& a, Connection& b, const std::filesystem::path& file)> commit;
    };
    const auto insert = [](Connection& c) { ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)")); };
    const Case cases[] = {
        {"by a", [&](Connection& a, Connection&, auto&) { insert(a); }},
        {"by b", [&](Connection&, Connection& b, auto&) { insert(b); }},
        {"by a connection that never asks",
         [&](Connection&, Connection&, auto& file) {
             auto other = open_wal(file);
             insert(other);
         }},
        {"by another process",
         [](Connection&, Connection&, const std::filesystem::path& file) {
             const auto command = fmt::format(
                 "sqlite3 '{}' 'PRAGMA busy_timeout = 5000; INSERT INTO t VALUES (1);' >/dev/null", file.string());
             ASSERT_EQ(std::system(command.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir / "t.db";
        auto a = open_wal(file);
        ASSERT_TRUE(a.exec("CREATE TABLE t (x INTEGER)"));
        auto b = open_wal(file);
        auto epoch = [](Connection& connection) {
            auto e = content_epoch(connection);
            EXPECT_TRUE(e) << e.error();
            return e.value_or(0);
        };
        (void)epoch(a);
        const auto before = epoch(b);
        EXPECT_EQ(epoch(a), before);
        EXPECT_EQ(epoch(b), before);

        auto last = before;
        for (auto* first : {&a, &b}) {
            // Each connection in turn is the first to ask after a commit.
            SCOPED_TRACE(first == &a ? "a asks first" : "b asks first");
            c.commit(a, b, file);
            const auto after = epoch(*first);
            EXPECT_GT(after, last);
            last = epoch(first == &a ? b : a);
            EXPECT_GE(last, after);
            EXPECT_EQ(epoch(a), last);
            EXPECT_EQ(epoch(b), last);
        }
        // A connection that asks for the first time keeps the epoch while nothing was committed
        // since the last ask, and moves it on after a commit that no one has asked about yet.
        auto quiet = open_wal(file);
        EXPECT_EQ(epoch(quiet), last);
        c.commit(a, b, file);
        auto late = open_wal(file);
        EXPECT_GT(epoch(late), last);
    }
    {
        // Every connection that asked has closed when the file changes: the next to ask moves the
        // epoch on, though the WAL index it finds may be new and show any header.
        testing::TempDir dir;
        const auto file = dir / "t.db";
        std::uint64_t seen = 0;
        {
            auto a = open_wal(file);
            ASSERT_TRUE(a.exec("CREATE TABLE t (x INTEGER)"));
            seen = content_epoch(a).value_or(0);
        }
        {
            auto other = open_wal(file);
            ASSERT_TRUE(other.exec("INSERT INTO t VALUES (1)"));
        }
        auto again = open_wal(file);
        EXPECT_GT(content_epoch(again).value_or(0), seen);
    }
    auto in_memory = Connection::open(":memory:");
    ASSERT_TRUE(in_memory);
    EXPECT_FALSE(content_epoch(*in_memory)) << "a database that is no file has no epoch";
}

}  // namespace
}  // namespace mirrowdale::db
