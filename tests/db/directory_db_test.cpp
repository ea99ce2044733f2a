#include "db/directory_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "db/migrations.hpp"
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
        EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "24");
        EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension'"), "0");
        EXPECT_EQ(text(*c, "SELECT group_concat(version) FROM schema_version"), "1,2,3,4,5,6,7,8,9");
        EXPECT_EQ(text(*c, "SELECT count(*) FROM pragma_foreign_key_list('image_tags')"), "1");  // images only
    }
    EXPECT_EQ(log_.count("[Migration] Applying v"), 9u);
    EXPECT_EQ(log_.count("[Migration] v"), 9u);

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
    EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "25");
    EXPECT_EQ(text(*c, "SELECT tag_id FROM image_tags"), "40");
    EXPECT_EQ(log_.count("[Migration] v"), 9u);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("skipped"), std::string::npos) << line.message;
}

// A library written before image times took the RFC 3339 form: opening it rewrites the old texts
// of the three time columns, with the same instant and a fraction only where one was kept, and
// leaves NULLs, new texts and anything else alone. Running the rewrite again changes nothing.
TEST_F(DirectoryDbTest, OldImageTimesAreRewrittenOnceToRfc3339) {
    std::filesystem::create_directories(folder());
    constexpr std::size_t kRewrite = 8;  // the version of the rewrite of image times
    const auto old_versions = directory_migrations().first(kRewrite - 1);
    {
        auto old = Connection::open(folder() / "4.db").value();
        ASSERT_TRUE(old.exec(directory_schema_sql()));
        ASSERT_TRUE(run_migrations(old, old_versions));
        ASSERT_TRUE(old.exec(R"sql(
            INSERT INTO images (id, filename, file_hash, created_at, file_created_at, file_modified_at) VALUES
              (1, 'a', 'h1', '2025-03-09 14:05:07', '2024-01-31 23:59:59', '2024-02-01 00:00:00'),
              (2, 'b', 'h2', '2025-03-09 14:05:08', NULL, NULL),
              (3, 'c', 'h3', '2026-12-15T03:25:18.120+00:00', '2026-12-15T03:25:18+00:00', '2026-12-15 03:25:18.5'),
              (4, 'd', 'h4', '2025-03-09 14:05:09.000', '2025-03-09 14:05:09.123456', '2025-03-09 14:05:09.123456789'),
              (5, 'e', 'h5', 'yesterday', '2025-13-40 99:00:00', '');
            INSERT INTO images (id, filename, file_hash) VALUES (6, 'f', 'h6');
        )sql"));
    }
    DirectoryDbCache cache(folder());
    auto pool = cache.get(4);
    ASSERT_TRUE(pool) << pool.error();
    auto c = pool->get().value();
    const std::string kRows =
        "SELECT group_concat(id || '|' || created_at || '|' || COALESCE(file_created_at, 'NULL') || '|' || "
        "COALESCE(file_modified_at, 'NULL'), char(10)) FROM (SELECT * FROM images WHERE id < 6 ORDER BY id)";
    const std::string expected =
        "1|2025-03-09T14:05:07+00:00|2024-01-31T23:59:59+00:00|2024-02-01T00:00:00+00:00\n"
        "2|2025-03-09T14:05:08+00:00|NULL|NULL\n"
        "3|2026-12-15T03:25:18.120+00:00|2026-12-15T03:25:18+00:00|2026-12-15T03:25:18.500+00:00\n"
        "4|2025-03-09T14:05:09+00:00|2025-03-09T14:05:09.123456+00:00|2025-03-09T14:05:09.123456789+00:00\n"
        "5|yesterday|2025-13-40 99:00:00|";
    EXPECT_EQ(text(*c, kRows), expected);
    // The schema's own default (datetime('now')) is rewritten too.
    auto created = text(*c, "SELECT created_at FROM images WHERE id = 6");
    EXPECT_TRUE(created.size() == 25 && created[10] == 'T' && created.ends_with("+00:00")) << created;
    EXPECT_EQ(text(*c, "SELECT MAX(version) FROM schema_version"), std::to_string(directory_migrations().size()));

    ASSERT_TRUE(rewrite_image_times(*c));
    ASSERT_TRUE(c->exec(fmt::format("DELETE FROM schema_version WHERE version >= {}", kRewrite)));
    ASSERT_TRUE(run_migrations(*c, directory_migrations()));
    EXPECT_EQ(text(*c, kRows), expected);
    EXPECT_EQ(text(*c, "SELECT created_at FROM images WHERE id = 6"), created);
}

TEST_F(DirectoryDbTest, FailedPreparationCachesNothingAndIsRetried) {
    auto options = PoolOptions::directory_db();
    options.connection_timeout = 200ms;
    DirectoryDbCache cache(folder(), options);  // the folder does not exist yet
    auto failed = cache.get(5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "timed out waiting for connection: unable to open database file");

    auto retried = (std::filesystem::create_directories(folder()), cache.get(5));
    EXPECT_TRUE(retried) << retried.error();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that is not a database (random bytes, a stray text file) fails at once instead of
// after the connection wait, is set aside under a damaged name with nothing deleted, and is not
// replaced by a fresh empty database while the cache lives; deleting the directory forgets it.
TEST_F(DirectoryDbTest, AFileThatIsNoDatabaseFailsAtOnceAndIsSetAside) {
    auto options = PoolOptions::directory_db();
    options.connection_timeout = 120s;  // a wait would outlast the test's own time limit
    DirectoryDbCache cache(folder(), options);
    std::filesystem::create_directories(folder());
    std::string noise(8192, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    std::ofstream(folder() / "1.db", std::ios::binary) << noise;
    std::ofstream(folder() / "9.db") << "notes, not a database\n";
    ASSERT_TRUE(cache.get(2));

    for (std::int64_t id : {1, 9}) {
        auto broken = cache.get(id);
        ASSERT_FALSE(broken) << id;
        EXPECT_EQ(broken.error(), fmt::format("Directory database {} is damaged and was set aside", id));
        EXPECT_TRUE(cache.is_damaged(id));
        auto again = cache.get(id);  // no new database in its place
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), broken.error());
    }
    EXPECT_EQ(cache.damaged(), (std::vector<std::int64_t>{1, 9}));
    auto names = names_in(folder());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const auto& n) { return n.starts_with("1.db.damaged-") && n.ends_with(".bak"); }),
              1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with("9.db.damaged-"); }),
              1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "1.db"), 0);
    EXPECT_EQ(log_.tagged("[DbResilience]").size(), 2u);
    EXPECT_EQ(list_directory_db_ids(folder()), (std::vector<std::int64_t>{2}));

    ASSERT_TRUE(cache.remove(1));
    EXPECT_FALSE(cache.is_damaged(1));
    EXPECT_TRUE(cache.get(1)) << "a directory deleted and added again starts with a new database";
}

// Damage inside a database whose header is sound shows when it is read: the reader's check finds
// it, sets the file aside and the lookups fail at once from then on.  A sound database passes
// the same check untouched.
TEST_F(DirectoryDbTest, DamageFoundByAReadIsConfirmedAndSetAside) {
    DirectoryDbCache cache(folder());
    std::filesystem::create_directories(folder());
    for (std::int64_t id : {3, 4}) {
        auto pool = cache.get(id);
        ASSERT_TRUE(pool) << pool.error();
        auto c = pool->get();
        ASSERT_TRUE(
            c->get().exec("CREATE TABLE filler (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                          "FROM n WHERE i < 2000) INSERT INTO filler SELECT printf('%0400d', i) FROM n;"
                          "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    EXPECT_FALSE(cache.check_damage(4));
    {
        // Overwrite every page but the first: the header and schema page stay, the rest is noise.
        std::fstream file(folder() / "3.db", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        file << std::string(1 << 20, '\x5a');
    }
    EXPECT_TRUE(cache.check_damage(3));
    EXPECT_TRUE(cache.is_damaged(3));
    EXPECT_FALSE(cache.get(3));
    EXPECT_FALSE(cache.is_damaged(4));
    EXPECT_TRUE(cache.get(4));
    EXPECT_FALSE(std::filesystem::exists(folder() / "3.db"));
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
