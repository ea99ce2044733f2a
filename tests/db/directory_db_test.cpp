#include "db/directory_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using namespace std::chrono_literals;

using mirrowdale::testing::read_file;

std::string text(Connection& db, const std::string& sql) {
    auto v = db.query_text(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v.value_or("?");
}

class DirectoryDbTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return root_ / "directories"; }

    testing::TempDir root_;
    testing::LogCapture log_;
};

TEST_F(DirectoryDbTest, FirstUseCreatesThePreparedDatabaseAndLaterUsesShareIt) {
    auto cache = new_directory_db_cache(root_.path());
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    auto pool = get_directory_db(cache, 7);
    ASSERT_TRUE(pool) << pool.error();
    ASSERT_TRUE(std::filesystem::exists(folder() / "7.db"));
    {
        auto c = pool->get().value();
        EXPECT_EQ(text(*c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
                  "image_files,image_tags,images,schema_version");
        EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "23");
        EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension'"), "0");
        EXPECT_EQ(text(*c, "SELECT group_concat(version) FROM schema_version"), "1,2,3,4,5,6,7");
        EXPECT_EQ(text(*c, "SELECT count(*) FROM pragma_foreign_key_list('image_tags')"), "1");  // images only
    }
    EXPECT_EQ(log_.count("[Migration] Applying v"), 7u);
    EXPECT_EQ(log_.count("[Migration] v"), 7u);

    auto modified = std::filesystem::last_write_time(folder() / "7.db");
    log_.clear();
    auto again = get_directory_db(cache, 7);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_pool(*pool));
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(std::filesystem::last_write_time(folder() / "7.db"), modified);
}

TEST_F(DirectoryDbTest, LegacyDirectoryDatabaseMigratesWithRowsIntact) {
    std::filesystem::create_directories(folder());
    {
        auto legacy = Connection::open(folder() / "3.db").value();
        ASSERT_TRUE(legacy.exec(read_file(std::filesystem::path(MIRROWDALE_TEST_DATA_DIR) / "legacy_directory.sql")));
    }
    DirectoryDbCache cache(folder());
    auto pool = cache.get(3);
    ASSERT_TRUE(pool) << pool.error();
    auto c = pool->get().value();
    EXPECT_EQ(text(*c, "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('image_files') "
                       "WHERE cid >= 7 ORDER BY cid)"),
              "file_extension,curation_original_path,curation_discarded_at");
    EXPECT_EQ(text(*c, "SELECT group_concat(id || ':' || file_extension || ':' || file_status) FROM "
                       "(SELECT * FROM image_files ORDER BY id)"),
              "1:jpeg:available,2:tif:missing");
    EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "24");
    EXPECT_EQ(text(*c, "SELECT tag_id FROM image_tags"), "40");
    EXPECT_EQ(log_.count("[Migration] v"), 7u);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("skipped"), std::string::npos) << line.message;
}

TEST_F(DirectoryDbTest, FailedPreparationCachesNothingAndIsRetried) {
    auto options = PoolOptions::directory_db();
    options.connection_timeout = 200ms;
    DirectoryDbCache cache(folder(), options);  // the folder does not exist yet
    auto failed = cache.get(5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "timed out waiting for connection: unable to open database file");

    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "6.db") << std::string(4096, 'x');
    auto broken = cache.get(6);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "timed out waiting for connection: file is not a database");

    auto retried = cache.get(5);
    EXPECT_TRUE(retried) << retried.error();
}

TEST_F(DirectoryDbTest, ListsIdsOfDatabaseFilesOnly) {
    std::filesystem::create_directories(folder());
    for (const char* name : {"3.db", "3.db-wal", "12.db", "notes.txt", "x.db", "+5.db", ".db", "4.DB", "1.2.db"}) {
        std::ofstream(folder() / name) << "";
    }
    std::filesystem::create_directories(folder() / "-9.db");  // the kind of entry is not looked at
    auto ids = list_directory_db_ids(folder());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-9, 3, 5, 12}));
    EXPECT_TRUE(list_directory_db_ids(root_ / "missing").empty());
}

TEST_F(DirectoryDbTest, DeleteRemovesTheFilesAndTheNextUseStartsEmpty) {
    auto cache = new_directory_db_cache(root_.path());
    ASSERT_TRUE(delete_directory_database(cache, 8));
    EXPECT_TRUE(log_.lines().empty());

    // Files left by an unclean end, never opened by this process.
    for (const char* name : {"11.db", "11.db-wal", "11.db-shm"}) std::ofstream(folder() / name) << "x";
    ASSERT_TRUE(delete_directory_database(cache, 11));
    for (const char* name : {"11.db", "11.db-wal", "11.db-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
    }
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].message, "[DirectoryDB] Deleted database for directory 11");
    EXPECT_EQ(log_.lines()[0].target, "mirrowdale_lib::db::directory_db");

    // An open database: its pool is forgotten, and the next use starts from an empty one.
    {
        auto pool = cache.get(8).value();
        auto c = pool.get().value();
        ASSERT_TRUE(c->exec("INSERT INTO images (filename, file_hash) VALUES ('a', 'h')"));
    }
    ASSERT_TRUE(delete_directory_database(cache, 8));
    EXPECT_FALSE(std::filesystem::exists(folder() / "8.db"));
    auto fresh = cache.get(8).value();
    EXPECT_EQ(text(*fresh.get().value(), "SELECT count(*) FROM images"), "0");
}

// A directory database that takes long to prepare (its file locked by another process) must not
// hold up lookups of databases that are already open, and its own callers share one preparation.
TEST_F(DirectoryDbTest, SlowPreparationBlocksNeitherOtherLookupsNorRunsTwice) {
    auto cache = new_directory_db_cache(root_.path());
    auto open_one = cache.get(1);
    ASSERT_TRUE(open_one);

    auto locker = Connection::open(folder() / "9.db").value();
    ASSERT_TRUE(locker.exec("CREATE TABLE hold (x); BEGIN EXCLUSIVE; INSERT INTO hold VALUES (1);"));
    log_.clear();

    std::optional<Result<DbPool>> first, second;
    std::thread a([&] { first = cache.get(9); });
    std::thread b([&] { second = cache.get(9); });
    std::this_thread::sleep_for(100ms);

    // These return while 9 is still stuck; were they blocked, 9 would time out first and fail.
    for (int i = 0; i < 100; ++i) {
        auto pool = cache.get(1);
        ASSERT_TRUE(pool);
        EXPECT_TRUE(pool->same_pool(*open_one));
    }
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(second.has_value());

    ASSERT_TRUE(locker.exec("COMMIT;"));
    a.join();
    b.join();
    ASSERT_TRUE(first && *first) << (first && !*first ? first->error() : "");
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*first)->same_pool(**second));
    EXPECT_EQ(log_.count("[Migration] Applying v1:"), 1u);
}

}  // namespace
}  // namespace mirrowdale::db
