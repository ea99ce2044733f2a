/*
 * Runs init_library_schema on real SQLite files and reads back what it leaves: tables, columns,
 * rows, recorded versions and log lines. The fixture opens a pool in a temporary directory and
 * holds one connection for the whole test, without applying the schema. A test that needs old or
 * damaged data therefore puts it in first and calls init_library_schema afterwards. Several tests
 * then call it again, to show that a finished database stays silent and that a stopped one goes on
 * from the step that failed.
 */
#include "db/library_schema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "db/pool.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using mirrowdale::testing::read_file;

// Collects the first column of each row, in the order the query gives. A step that fails ends the
// loop just as the last row does, so callers compare the whole list or its size.
std::vector<std::string> strings(Connection& db, const std::string& sql) {
    std::vector<std::string> out;
    auto s = db.prepare(sql).value();
    while (s.step().value_or(false)) out.push_back(s.column_string(0));
    return out;
}

// A query that fails is reported with its SQL and error text and yields -1, a value no test here
// expects, so the comparison at the call fails as well.
std::int64_t scalar(Connection& db, const std::string& sql) {
    auto v = db.query_int64(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v.value_or(-1);
}

// Counts of tables, named indexes and triggers, as SQLite records them.
std::map<std::string, std::int64_t> object_counts(Connection& db) {
    std::map<std::string, std::int64_t> counts;
    // Names beginning with sqlite_ are left out because SQLite makes those itself, such as the
    // automatic indexes behind UNIQUE and the sequence table. GROUP BY gives no row for a type
    // without objects, so a database with no trigger has no "trigger" key at all, rather than a
    // zero.
    auto s = db.prepare("SELECT type, count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' GROUP BY type").value();
    while (s.step().value_or(false)) counts[s.column_string(0)] = s.column_int64(1);
    return counts;
}

// Sorting by cid gives the columns in table order, so tests may index by position or count from
// the end. The table name is pasted into the SQL between quotes and must not contain a quote
// itself.
std::vector<std::string> columns(Connection& db, const std::string& table) {
    return strings(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

class LibrarySchemaTest : public ::testing::Test {
protected:
    // Only opens the database. Each test calls init_library_schema itself, so that it can load
    // legacy tables or stray leftovers first.
    void SetUp() override {
        auto pool = open_library_pool(dir_.path());
        ASSERT_TRUE(pool) << pool.error();
        pool_.emplace(std::move(*pool));
        // The connection is taken after the pool has moved into the member, so it comes from the
        // pool object that lives as long as the fixture.
        db_.emplace(std::move(pool_->get().value()));
    }
    // Must run before init_library_schema: the dump stands for a database from before the
    // migrations, and they have to find its tables already there.
    void load_legacy() {
        ASSERT_TRUE(conn().exec(read_file(std::filesystem::path(MIRROWDALE_TEST_DATA_DIR) / "legacy_library.sql")));
    }
    // The first star opens the optional, the second reaches the Connection inside the pooled
    // handle. Valid only once SetUp has filled db_.
    Connection& conn() { return **db_; }

    // Members are destroyed from the last to the first, so the connection goes before its pool,
    // and the pool before the directory that holds the database file.
    testing::TempDir dir_;
    std::optional<DbPool> pool_;
    std::optional<PooledConnection> db_;
    testing::LogCapture log_;
};

TEST_F(LibrarySchemaTest, FreshDatabaseHasTheFullSchemaAndLogCounts) {
    ASSERT_TRUE(init_library_schema(conn()));
    auto& db = conn();
    // The map has no trigger entry, so this also checks that a fresh database has no triggers.
    EXPECT_EQ(object_counts(db), (std::map<std::string, std::int64_t>{{"index", 32}, {"table", 16}}));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension'"), 0);
    // Joins two numbers as text: 23 rows and highest version 23 give '23' || '23', which reads
    // back as 2323.
    EXPECT_EQ(scalar(db, "SELECT count(*) || max(version) FROM schema_version"), 2323);
    // Each step writes one "Applying" line and then one outcome line that begins with its version.
    // The two patterns do not overlap, because "Applying" stands between the bracket and the
    // version in the first kind.
    EXPECT_EQ(log_.count("[Migration] Applying v"), 23u);
    EXPECT_EQ(log_.count("[Migration] v"), 23u);
    // A fresh database is created with family_safe in place, so the step that adds it meets a
    // duplicate column and is recorded as already applied.
    EXPECT_EQ(log_.count("[Migration] v2 skipped (already applied): duplicate column name: family_safe"), 1u);
    std::size_t skipped = 0;
    for (const auto& line : log_.lines()) skipped += line.message.find("skipped (already applied)") != std::string::npos;
    EXPECT_EQ(skipped, 7u);  // steps 2, 3, 5, 6, 7, 8 and 11
    EXPECT_EQ(columns(db, "device_pairing_grants").size(), 13u);
    // Positions count from zero, so 11 and 12 are the last two of the 13 columns.
    EXPECT_EQ(columns(db, "device_pairing_grants")[11], "authorized_by_user_id");
    EXPECT_EQ(columns(db, "device_pairing_grants")[12], "authorized_by_device_id");

    // Twice changes nothing and says nothing.
    auto before = strings(db, "SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name");
    // Forgets the lines of the first run, so that the check below sees only what the second call
    // logs.
    log_.clear();
    ASSERT_TRUE(init_library_schema(db));
    EXPECT_TRUE(log_.lines().empty());
    // The text of every object is compared, not just the counts. The ifnull matters because
    // automatic indexes have a NULL sql, and joining NULL would turn their whole entry into NULL.
    EXPECT_EQ(strings(db, "SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name"), before);
}

TEST_F(LibrarySchemaTest, ReferencesCascadeAndClear) {
    ASSERT_TRUE(init_library_schema(conn()));
    auto& db = conn();
    // Item 555 has no row in images and is still accepted, since collection_items does not
    // reference that table. Tag 1 is on both images and tag 2 only on image 2, which gives the
    // deletes below different numbers to leave behind.
    ASSERT_TRUE(db.exec(R"sql(
        INSERT INTO tags (id, name) VALUES (1, 'sky'), (2, 'sea');
        INSERT INTO tag_aliases VALUES ('heavens', 1);
        INSERT INTO watch_directories (id, path) VALUES (1, '/p');
        INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h1'), (2, 'b', 'h2');
        INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES (1, '/p/a', 1), (2, '/p/b', 1);
        INSERT INTO image_tags VALUES (1, 1, NULL, 0), (2, 1, NULL, 0), (2, 2, NULL, 0);
        INSERT INTO collections (id, name, cover_image_id) VALUES (1, 'c', 2);
        INSERT INTO collection_items (collection_id, image_id) VALUES (1, 2), (1, 555);
    )sql"));
    // Cases run in order on one database, each building on the deletes before it. An empty action
    // only probes again. Deleting tag 1 removes two of the three image_tags rows and leaves 1;
    // deleting image 2 later removes that last one and leaves 0.
    struct Case { const char* action; const char* probe; std::int64_t expected; };
    const Case cases[] = {
        {"DELETE FROM tags WHERE id = 1", "SELECT count(*) FROM tag_aliases", 0},
        {"", "SELECT count(*) FROM image_tags", 1},
        {"DELETE FROM watch_directories WHERE id = 1", "SELECT count(*) FROM image_files WHERE watch_directory_id IS NULL", 2},
        {"DELETE FROM images WHERE id = 2", "SELECT count(*) FROM image_files", 1},
        {"", "SELECT count(*) FROM image_tags", 0},
        // Covers point at directory images, which this database cannot see: the cover stays.
        {"", "SELECT cover_image_id FROM collections WHERE id = 1", 2},
        {"DELETE FROM collections WHERE id = 1", "SELECT count(*) FROM collection_items", 0},
    };
    for (const auto& c : cases) {
        // Tests the first character, so an empty string means there is nothing to run.
        if (*c.action) {
            ASSERT_TRUE(db.exec(c.action)) << c.action;
        }
        EXPECT_EQ(scalar(db, c.probe), c.expected) << c.action << " / " << c.probe;
    }
}

TEST_F(LibrarySchemaTest, ChecksRefuseValuesOutsideTheirLists) {
    ASSERT_TRUE(init_library_schema(conn()));
    // Four statements, the third made of two joined literals. It first inserts a valid image, so
    // that the image_files row can fail only for its file_status and not for a missing parent.
    const char* refused[] = {
        "INSERT INTO tags (name, category) VALUES ('x', 'tag')",
        "INSERT INTO task_queue (task_type) VALUES ('extractmetadata')",
        "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h'); "
        "INSERT INTO image_files (image_id, original_path, file_status) VALUES (1, '/a', 'gone')",
        "INSERT INTO users (username, password_hash, access_level) VALUES ('u', 'h', 'admin')",
    };
    for (const char* sql : refused) {
        auto done = conn().exec(sql);
        ASSERT_FALSE(done) << sql;
        // The start of the message is checked so that a refusal for another reason, such as NOT
        // NULL or a foreign key, does not pass for a CHECK.
        EXPECT_TRUE(done.error().starts_with("CHECK constraint failed")) << done.error();
    }
    EXPECT_TRUE(conn().exec("INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')"));
}

TEST_F(LibrarySchemaTest, CollectionCoverMayBeAnyDirectoryImage) {
    ASSERT_TRUE(init_library_schema(conn()));
    // What adding the first item does: the item's image becomes the cover. Image 42 lives in a
    // directory database, not in this one.
    ASSERT_TRUE(conn().exec("INSERT INTO collections (id, name) VALUES (1, 'Trip')"));
    // With a foreign key on cover_image_id the UPDATE would be refused, as images holds no row 42
    // here.
    auto added = conn().exec("INSERT INTO collection_items (collection_id, image_id) VALUES (1, 42);"
                             "UPDATE collections SET cover_image_id = 42, item_count = 1 WHERE id = 1;");
    EXPECT_TRUE(added) << added.error();
    EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM pragma_foreign_key_list('collections')"), 0);
}

TEST_F(LibrarySchemaTest, LegacyDatabaseMigratesWithRowsIntact) {
    load_legacy();
    auto& db = conn();
    ASSERT_TRUE(init_library_schema(db));
    // Unlike a fresh database, this one keeps a trigger of its own, which has to survive the
    // rebuild of its table; a probe below names it.
    EXPECT_EQ(object_counts(db), (std::map<std::string, std::int64_t>{{"index", 34}, {"table", 16}, {"trigger", 1}}));
    EXPECT_EQ(log_.count("[Migration] Applying v"), 23u);
    EXPECT_EQ(log_.count("[Migration] v"), 23u);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_version"), 23);

    // Columns added later stand at the end, found by name.
    auto dirs = columns(db, "watch_directories");
    EXPECT_EQ(std::vector<std::string>(dirs.end() - 5, dirs.end()),
              (std::vector<std::string>{"family_safe", "lan_visible", "image_count", "tagged_count", "favorited_count"}));
    auto files = columns(db, "image_files");
    EXPECT_EQ(std::vector<std::string>(files.end() - 3, files.end()),
              (std::vector<std::string>{"file_extension", "curation_original_path", "curation_discarded_at"}));
    // The row existed before both columns did, so it shows their defaults: 1 + 1 = 2.
    EXPECT_EQ(scalar(db, "SELECT family_safe + lan_visible FROM watch_directories WHERE id = 1"), 2);

    // Each query folds its answer into one text. The inner ORDER BY fixes the order in which
    // group_concat sees the rows, and the gaps in the ids (4 and 9, or 1, 2 and 7) show that
    // rebuilds copy ids rather than number the rows afresh.
    struct Probe { const char* sql; const char* expected; };
    const Probe probes[] = {
        {"SELECT group_concat(id || ':' || ifnull(file_extension, 'NULL'), ',') FROM (SELECT * FROM image_files ORDER BY id)", "1:png,2:NULL,3:mp4"},
        {"SELECT count(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension'", "1"},
        {"SELECT group_concat(id || ':' || image_id || ':' || playback_position || ':' || ifnull(library_id, 'NULL'), ',') "
         "FROM (SELECT * FROM watch_history ORDER BY id)", "4:3:12.5:NULL,9:1:0.0:NULL"},
        {"SELECT group_concat(id || ':' || task_type || ':' || attempts, ',') FROM (SELECT * FROM task_queue ORDER BY id)",
         "1:extract_metadata:0,2:tag:1,7:scan_directory:3"},
        {"SELECT group_concat(id || ':' || collection_id || ':' || image_id, ',') FROM (SELECT * FROM collection_items ORDER BY id)", "1:1:1,2:1:3"},
        // Items kept from before name no directory or library.
        {"SELECT count(*) FROM collection_items WHERE directory_id IS NULL AND library_id IS NULL", "2"},
        {"SELECT group_concat(id || ':' || name || ':' || ifnull(cover_image_id, 'NULL'), ',') FROM (SELECT * FROM collections ORDER BY id)",
         "1:Favourites:1,2:Empty:NULL"},
        {"SELECT count(*) FROM image_tags", "3"},
        {"SELECT alias || target_tag_id FROM tag_aliases", "heavens1"},
        {"SELECT username || access_level FROM users", "kimpublic"},
        {"SELECT name FROM sqlite_master WHERE type = 'trigger'", "collections_touch"},
        {"SELECT count(*) FROM sqlite_master WHERE name = 'idx_collections_name'", "1"},
        {"SELECT count(*) FROM pragma_foreign_key_list('collection_items')", "1"},
        {"SELECT count(*) FROM pragma_foreign_key_list('collections')", "0"},
        {"SELECT count(*) FROM sqlite_master WHERE name LIKE '%\\_new' ESCAPE '\\' OR name LIKE '%legacy%'", "0"},
    };
    for (const auto& [sql, expected] : probes) {
        // A query that cannot run ends the test at once, while a wrong answer is only recorded, so
        // one run shows all wrong answers.
        auto got = db.query_text(sql);
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(*got, expected) << sql;
    }
    // Ids of deleted tasks never come back after the rebuild.
    ASSERT_TRUE(db.exec("INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')"));
    // The highest task id left is 7. A rebuild that lost the AUTOINCREMENT counter would hand out
    // 8; getting 10 means the counter still stood at 9.
    EXPECT_EQ(db.last_insert_rowid(), 10);
    // The new shape of watch history and the device-pairing tables are there.
    EXPECT_TRUE(db.exec("INSERT INTO watch_history (image_id, directory_id, library_id) VALUES (3, 2, 'lib')"));
    EXPECT_EQ(columns(db, "device_pairing_grants")[11], "authorized_by_user_id");

    log_.clear();
    ASSERT_TRUE(init_library_schema(db));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LibrarySchemaTest, HalfMigratedDatabaseEndsWithEveryColumn) {
    load_legacy();
    auto& db = conn();
    // One column of each multi-column step already there, and a stray copy left by a rebuild.
    ASSERT_TRUE(db.exec("ALTER TABLE watch_directories ADD COLUMN family_safe INTEGER NOT NULL DEFAULT 1;"
                        "ALTER TABLE watch_directories ADD COLUMN image_count INTEGER NOT NULL DEFAULT 0;"
                        "CREATE TABLE task_queue_new (junk TEXT);"
                        "CREATE TABLE collection_items_new (junk TEXT);"));
    ASSERT_TRUE(init_library_schema(db));
    for (const char* column : {"family_safe", "lan_visible", "image_count", "tagged_count", "favorited_count"}) {
        EXPECT_EQ(has_column(db, "watch_directories", column).value(), true) << column;
    }
    // Only when all columns of such a step are present does it count as skipped. Here one was
    // there and the others missing, so both steps must report that they were applied.
    EXPECT_EQ(log_.count("[Migration] v2 applied successfully"), 1u);
    EXPECT_EQ(log_.count("[Migration] v6 applied successfully"), 1u);
    // The stray task_queue_new must neither stop this step nor make it look already applied.
    EXPECT_EQ(log_.count("[Migration] v14 applied successfully"), 1u);
    // The queue was really rebuilt under the current checks.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM task_queue WHERE task_type = 'extract_metadata'"), 1);
    EXPECT_TRUE(db.exec("INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')"));
    // Both legacy items are still there, so the leftover junk table did not take the place of the
    // real one.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM collection_items"), 2);
    // ESCAPE makes the underscore literal; without it, LIKE would let it match any single
    // character.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%\\_new' ESCAPE '\\'"), 0);
}

TEST_F(LibrarySchemaTest, TagNamesWithSpacesTakeTheirWrittenForm) {
    load_legacy();
    auto& db = conn();
    // Covers the three situations: a spaced name alone, a spaced name whose underscored form is
    // also present, and a name without spaces.
    ASSERT_TRUE(db.exec("INSERT INTO tags (name) VALUES ('blue eyes'), ('long hair'), ('long_hair'), ('plain')"));
    ASSERT_TRUE(init_library_schema(db));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM tags WHERE name = 'blue_eyes'"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM tags WHERE name = 'blue eyes'"), 0);
    // Where both forms exist the spaced one stays, still listed, rather than two rows merging.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM tags WHERE name IN ('long hair', 'long_hair', 'plain')"), 3);
}

TEST_F(LibrarySchemaTest, StepThatFailsStopsTheOpeningAndIsRetried) {
    load_legacy();
    auto& db = conn();
    // A row whose type the rebuilt queue refuses: the old table had no such check.
    ASSERT_TRUE(db.exec("PRAGMA ignore_check_constraints = ON;"
                        "INSERT INTO task_queue (id, task_type) VALUES (8, 'thumbnail');"
                        "PRAGMA ignore_check_constraints = OFF;"));
    // Check enforcement is back on by now. Copying the rows into the rebuilt queue therefore meets
    // the bad type and fails, instead of carrying it over.
    auto failed = init_library_schema(db);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("CHECK constraint failed")) << failed.error();
    // The steps before the failing one stay recorded, so the next opening does not repeat them.
    EXPECT_EQ(scalar(db, "SELECT max(version) FROM schema_version"), 13);
    EXPECT_EQ(log_.count("[Migration] v14 failed: CHECK constraint failed"), 1u);
    // The three legacy tasks and the added row 8: the failed rebuild has lost nothing.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM task_queue"), 4);
    // The half-filled copy was rolled back together with the step that created it.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'task_queue_new'"), 0);

    ASSERT_TRUE(db.exec("DELETE FROM task_queue WHERE id = 8"));
    // Cleared so that the count below shows step 14 starting again in the second call, not its
    // first attempt.
    log_.clear();
    ASSERT_TRUE(init_library_schema(db));
    EXPECT_EQ(log_.count("[Migration] Applying v14"), 1u);
    // The 13 versions from the first call plus 14 to 23 from this one.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_version"), 23);
}

}  // namespace
}  // namespace mirrowdale::db
