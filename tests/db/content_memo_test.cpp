#include "db/content_memo.hpp"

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

}  // namespace
}  // namespace mirrowdale::db
