// Tags of a sidecar applied to real library and directory databases, with the recount of post
// counts and tagged counts.

#include "services/wd14_sidecar/apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wd14_media.hpp"

namespace mirrowdale::services::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
using testing::add_media;
using testing::add_watched_directory;
using testing::query_count;

// A library with two watched directories, each with a database of its own. Tags and the counters
// live in the library's database, the links between images and tags in the directory's.
class Wd14Apply : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "lib");
        auto opened = db::open_library(tmp / "lib", "Test");
        ASSERT_TRUE(opened) << opened.error();
        library.emplace(std::move(*opened));
        first = add_watched_directory(*library, tmp / "a");
        second = add_watched_directory(*library, tmp / "b");
    }
    // Directory 0 in these queries stands for the library's own database.
    std::int64_t tag_id(const std::string& name) {
        return query_count(*library, 0, fmt::format("SELECT id FROM tags WHERE name = '{}'", name));
    }
    std::int64_t post_count(const std::string& name) {
        return query_count(*library, 0, fmt::format("SELECT post_count FROM tags WHERE name = '{}'", name));
    }
    std::int64_t tagged_count(std::int64_t directory) {
        return query_count(*library, 0,
                           fmt::format("SELECT tagged_count FROM watch_directories WHERE id = {}", directory));
    }
    // Each call draws on the fixture's budget, so what one call spends is missing for the next.
    std::expected<std::uint64_t, ApplyFailure> apply(std::int64_t directory, std::int64_t image, const TagSet& names) {
        return apply_sidecar_tags(*library, directory, image, names, budget);
    }

    testing::TempDir tmp;
    std::optional<db::Library> library;
    std::int64_t first = 0, second = 0;
    // Large enough by default not to matter; the budget test sets it by hand.
    std::uint64_t budget = kRecountQueryBudget;
};

// Counters are recounted from the links, not raised by the number added.
TEST_F(Wd14Apply, PostCountsSpanEveryDirectoryAndExistingLinksStay) {
    const auto a1 = add_media(*library, first, tmp / "a" / "1.jpg");
    const auto a2 = add_media(*library, first, tmp / "a" / "2.jpg");
    const auto b1 = add_media(*library, second, tmp / "b" / "1.jpg");
    // The stored 40 matches no links. Adding the two new links of blue to it would give 42,
    // whereas the recount gives 3.
    testing::exec_sql(*library, 0, "INSERT INTO tags (name, category, post_count) VALUES ('blue', 'character', 40)");
    // The automatic tagger's link stays exactly as it was and is not counted as added.
    testing::exec_sql(
        *library, first,
        fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES ({}, {}, 0.75, 0)", a1,
                    tag_id("blue")));

    // One link is added, for sky, since a1 already has blue.
    EXPECT_EQ(apply(first, a1, {"blue", "sky"}), 1u);
    EXPECT_EQ(apply(first, a2, {"blue"}), 1u);
    EXPECT_EQ(apply(second, b1, {"blue"}), 1u);
    EXPECT_EQ(post_count("blue"), 3);
    EXPECT_EQ(post_count("sky"), 1);
    // An existing tag keeps its category; a tag created from the sidecar becomes general.
    EXPECT_EQ(query_count(*library, 0, "SELECT COUNT(*) FROM tags WHERE name = 'blue' AND category = 'character'"), 1);
    EXPECT_EQ(query_count(*library, 0, "SELECT COUNT(*) FROM tags WHERE name = 'sky' AND category = 'general'"), 1);
    EXPECT_EQ(query_count(*library, first,
                          fmt::format("SELECT COUNT(*) FROM image_tags WHERE image_id = {} AND tag_id = {} AND "
                                      "is_manual = 0 AND confidence = 0.75",
                                      a1, tag_id("blue"))),
              1);
    // This counts images, not links: the first directory holds three links on two images.
    EXPECT_EQ(tagged_count(first), 2);
    EXPECT_EQ(tagged_count(second), 1);

    // The same sidecar again adds nothing and changes no counter.
    EXPECT_EQ(apply(first, a1, {"blue", "sky"}), 0u);
    EXPECT_EQ(post_count("blue"), 3);

    // No names: nothing linked, the tagged count still written from the links.
    testing::exec_sql(*library, 0, fmt::format("UPDATE watch_directories SET tagged_count = 99 WHERE id = {}", first));
    // The wrong 99 shows that the count is written anew even when there is nothing to link.
    EXPECT_EQ(apply(first, a2, {}), 0u);
    EXPECT_EQ(tagged_count(first), 2);
}

// The third directory brings the price of a call to 3 units, although the image lies in just one
// of them.
TEST_F(Wd14Apply, BudgetIsOneUnitPerDirectoryDatabase) {
    const auto third = add_watched_directory(*library, tmp / "c");
    const auto image = add_media(*library, third, tmp / "c" / "1.jpg");
    budget = 2;
    auto refused = apply(third, image, {"x"});
    ASSERT_FALSE(refused);
    // The message states the fixed limit, not the 2 units that were left.
    EXPECT_EQ(refused.error().error.message, "WD14 count reconciliation exceeds the 50000000-query operation limit");
    EXPECT_EQ(refused.error().added, 0u);
    // The refusal comes before any work: no unit is spent and the tag x is not created.
    EXPECT_EQ(budget, 2u);
    EXPECT_EQ(query_count(*library, 0, "SELECT COUNT(*) FROM tags"), 0);
    budget = 3;
    EXPECT_EQ(apply(third, image, {"x"}), 1u);
    EXPECT_EQ(budget, 0u);
}

// A failure after the links are committed does not undo them. The error carries their number, and
// the locks on all the databases must be released.
TEST_F(Wd14Apply, FailedRecountLeavesNoDatabaseLocked) {
    const auto image = add_media(*library, first, tmp / "a" / "1.jpg");
    // The count in the second directory's database fails after both were locked and the links of
    // the first were committed.
    testing::exec_sql(*library, second, "DROP TABLE image_tags");
    auto failed = apply(first, image, {"x", "y"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().error.message.starts_with("Database error: ")) << failed.error().error.message;
    // Both x and y were linked in the first directory before the count failed in the second.
    EXPECT_EQ(failed.error().added, 2u);
    // The recount did not get as far as writing the new post count.
    EXPECT_EQ(post_count("x"), 0);

    // Every database of the library takes a writer at once, without waiting.
    for (auto directory : {std::int64_t{0}, first, second}) {
        // Directory 0 again means library.db; the others are named after their id, such as 2.db.
        const auto file = directory == 0
                              ? library->root / "library.db"
                              : library->directory_dbs.directories_folder() / fmt::format("{}.db", directory);
        // A connection of its own, outside the library's pools, so that a lock left behind by a
        // pooled connection would stand in its way.
        auto connection = db::Connection::open(file);
        ASSERT_TRUE(connection);
        // Without a timeout, a database still locked makes the next statement fail at once instead
        // of waiting for the lock to go.
        ASSERT_TRUE(connection->exec("PRAGMA busy_timeout = 0"));
        // BEGIN IMMEDIATE takes the write lock straight away, without needing a write, and COMMIT
        // gives it back.
        EXPECT_TRUE(connection->exec("BEGIN IMMEDIATE; COMMIT")) << file;
    }
}

}  // namespace
}  // namespace mirrowdale::services::wd14_sidecar
