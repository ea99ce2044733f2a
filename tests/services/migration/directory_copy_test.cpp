// The copy of one directory moves each batch with a few statements, and must leave the main
// database exactly as the row-by-row copy does: the same rows, ids and order, the same counts and
// messages, also where a row is refused.  Each case is run on two libraries made alike, one whose
// connections lack `memory_rows` (so every batch takes the row path), and the results compared.

#include "services/migration/directory_copy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/library.hpp"
#include "db/pragma_customizer.hpp"
#include "db/text_functions.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::migration {
namespace {

// Connections as the product sets them up, less `memory_rows`.
class RowPathCustomizer final : public db::ConnectionCustomizer {
public:
    std::string debug() const override { return "RowPathCustomizer"; }
    db::Result<void> on_acquire(db::Connection& connection) const override {
        if (auto functions = db::register_text_functions(connection); !functions) return functions;
        return connection.exec(db::kConnectionPragmas);
    }
    void on_release(db::Connection) const override {}
};

constexpr int kCopyImages = 2100;  // two batches

// A library whose watched directory 1 holds kCopyImages images (source ids with gaps), one or two file
// records each and some tag links; its main database knows tags 1 and 2 and already holds three of
// the images, a path of a fourth and a link of the second.
class SourceLibrary {
public:
    explicit SourceLibrary(bool row_path) {
        db::PoolOptions options = db::PoolOptions::library_db();
        if (row_path) options.customizer = std::make_shared<RowPathCustomizer>();
        auto opened = db::open_library(dir_.path(), "Local Library", options);
        EXPECT_TRUE(opened) << opened.error();
        library_ = std::make_unique<db::Library>(std::move(*opened));
        main(R"(
            INSERT INTO watch_directories (id, path, name) VALUES (1, '/media', 'Photos');
            INSERT INTO tags (id, name) VALUES (1, 'cat'), (2, 'dog');
            INSERT INTO images (filename, file_hash, file_size, created_at) VALUES
                ('old10.png', printf('%016x', 10), 1, '2025-01-01'), ('old1500.png', printf('%016x', 1500), 2, '2025-01-01'),
                ('old2050.png', printf('%016x', 2050), 3, '2025-01-01');
            INSERT INTO image_files (image_id, original_path, created_at) VALUES (1, '/media/f20.png', '2025-01-01');
            INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (2, 1, 0.99);)");
        directory(fmt::format(R"(
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
            INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, duration,
                                rating, prompt, seed, is_favorite, view_count, created_at, file_modified_at)
            SELECT i * 3, 'f' || i || '.png', CASE WHEN i % 4 = 0 THEN NULL ELSE 'F' || i || '.PNG' END,
                   printf('%016x', i), 640, 480, 1000 + i, CASE WHEN i % 5 = 0 THEN i / 7.0 END,
                   CASE i % 3 WHEN 0 THEN 'pg' WHEN 1 THEN 'r' ELSE 'x' END,
                   'a prompt of some length ' || i, CAST(i * 31 AS TEXT), i % 2, i % 9,
                   '2026-01-01 00:00:00', '2025-12-31 10:00:00' FROM n;
            INSERT INTO image_files (image_id, original_path, file_status, last_verified_at, created_at)
                SELECT id, '/media/' || filename, 'available', '2026-02-02 00:00:00', '2026-01-01 00:00:00'
                FROM images;
            INSERT INTO image_files (image_id, original_path, file_exists, file_status, created_at)
                SELECT id, '/media/copy/' || filename, 0, 'missing', '2026-01-03 00:00:00' FROM images
                WHERE id % 30 = 0;
            INSERT INTO image_tags (image_id, tag_id, confidence, is_manual)
                SELECT id, 1, 0.5, 0 FROM images WHERE id % 9 = 0;
            INSERT INTO image_tags (image_id, tag_id, confidence, is_manual)
                SELECT id, 2, NULL, 1 FROM images WHERE id % 21 = 0;)",
                              kCopyImages));
    }

    const db::Library& library() const { return *library_; }
    void main(std::string_view sql) { exec(library_->pool, sql); }
    void directory(std::string_view sql) {
        auto pool = db::get_directory_db(library_->directory_dbs, 1);
        ASSERT_TRUE(pool) << pool.error();
        exec(*pool, sql);
    }

    // Everything the copy may write, row by row with each value's type.
    std::vector<std::string> dump() const {
        std::vector<std::string> out;
        auto c = library_->pool.get();
        EXPECT_TRUE(c);
        for (auto sql : {"SELECT * FROM images ORDER BY id", "SELECT * FROM image_files ORDER BY id",
                         "SELECT * FROM image_tags ORDER BY image_id, tag_id", "SELECT * FROM sqlite_sequence"}) {
            auto statement = (*c)->prepare(sql);
            EXPECT_TRUE(statement);
            while (statement && statement->step().value_or(false)) {
                std::string row = sql;
                for (int i = 0; i < statement->column_count(); ++i)
                    row +=
                        fmt::format("|{}:{}", sqlite3_column_type(statement->handle(), i), statement->column_text(i));
                out.push_back(std::move(row));
            }
        }
        return out;
    }
    std::int64_t count(std::string_view sql) const {
        auto c = library_->pool.get();
        return c ? (*c)->query_int64(sql).value_or(-1) : -1;
    }

private:
    static void exec(const db::DbPool& pool, std::string_view sql) {
        auto c = pool.get();
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->error_message();
    }

    testing::TempDir dir_{"mirrowdale-directory-copy"};
    std::unique_ptr<db::Library> library_;
};

// The first row where two dumps differ, or nothing.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
        if (x != y) return fmt::format("row {}:\n  {}\n  {}", i, x, y);
    }
    return {};
}

void expect_same(const DirectoryMigrationResult& got, const DirectoryMigrationResult& want) {
    EXPECT_EQ(got.migrated, want.migrated);
    EXPECT_EQ(got.skipped, want.skipped);
    EXPECT_EQ(got.errors, want.errors);
}

TEST(DirectoryCopy, BatchesGoInAtOnceWithTheRowPathsResult) {
    SourceLibrary fast(false), rows(true);
    // Which way a batch went shows in what the main database held when its first file record went
    // in: the whole batch of images, or only the images before it.
    fast.main(
        "CREATE TABLE seen (images INTEGER); CREATE TRIGGER look AFTER INSERT ON image_files "
        "BEGIN INSERT INTO seen SELECT COUNT(*) FROM images; END");

    const auto result = migrate_directory(fast.library(), "Photos", 1);
    expect_same(result, migrate_directory(rows.library(), "Photos", 1));
    EXPECT_EQ(first_difference(fast.dump(), rows.dump()), "");

    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.migrated, static_cast<std::uint64_t>(kCopyImages));
    EXPECT_EQ(result.skipped, 3u);
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM images"), kCopyImages);
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM image_files"), kCopyImages + kCopyImages / 10)
        << "every record but the path the main database held";
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM image_tags WHERE image_id = 2 AND tag_id = 1 AND confidence = 0.99"), 1)
        << "a held link stays as it was";
    // Three held, then 1,998 of the first batch and 99 of the second.
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM seen WHERE images IN (2001, 2100)"),
              fast.count("SELECT COUNT(*) FROM seen"))
        << "each batch's images were all in before its first file record";
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM seen"), kCopyImages + kCopyImages / 10 - 1);
}

// A refused image in the first and in the last batch: both batches go the row path, with its
// messages; so do the batch with a link to an unknown tag and one with a record a trigger skips.
TEST(DirectoryCopy, ARefusedRowSendsItsBatchThroughTheRowPath) {
    SourceLibrary fast(false), rows(true);
    for (auto* library : {&fast, &rows}) {
        library->main(
            "CREATE TRIGGER refuse BEFORE INSERT ON images WHEN NEW.file_size IN (1005, 3090) "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER pass_over BEFORE INSERT ON image_files WHEN NEW.original_path = '/media/f2080.png' "
            "BEGIN SELECT RAISE(IGNORE); END");
        library->directory("INSERT INTO image_tags (image_id, tag_id) VALUES (33, 7)");
    }
    const auto result = migrate_directory(fast.library(), "Photos", 1);
    expect_same(result, migrate_directory(rows.library(), "Photos", 1));
    EXPECT_EQ(first_difference(fast.dump(), rows.dump()), "");

    EXPECT_EQ(result.errors,
              (std::vector<std::string>{"Failed to insert image 'f5.png' (hash=0000000000000005): refused",
                                        "Failed to insert image 'f2090.png' (hash=000000000000082a): refused"}));
    EXPECT_EQ(result.migrated, static_cast<std::uint64_t>(kCopyImages - 2));
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM image_tags WHERE tag_id = 7"), 0);
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM image_files WHERE original_path = '/media/f2080.png'"), 0);
    EXPECT_EQ(fast.count("SELECT COUNT(*) FROM image_files WHERE original_path = '/media/f2081.png'"), 1);
}

// A run lends one set of buffers to each directory's copy in turn.  A copy after a larger one
// (more rows, texts over several blocks, one text too long for a block) must end exactly as a
// copy with buffers of its own.
TEST(DirectoryCopy, ACopyInBuffersAnEarlierCopyFilledEndsTheSame) {
    SourceLibrary lent(false), own(false);
    for (auto* library : {&lent, &own}) {
        library->main("INSERT INTO watch_directories (id, path, name) VALUES (2, '/big', 'Big')");
        auto big = db::get_directory_db(library->library().directory_dbs, 2);
        ASSERT_TRUE(big) << big.error();
        auto c = big->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(fmt::format(R"(
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
            INSERT INTO images (filename, file_hash, prompt, created_at)
            SELECT 'big' || i || '.png', 'big' || i, printf('%.*c', 1000, 'p') || i, '2026-01-01' FROM n;
            UPDATE images SET negative_prompt = printf('%.*c', 300000, 'n') WHERE id = 7;
            INSERT INTO image_files (image_id, original_path, created_at)
                SELECT id, '/big/' || filename, '2026-01-01' FROM images;
            INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images WHERE id % 2 = 0;)",
                                           kCopyImages + 1000)))
            << (*c)->error_message();
    }
    CopyBuffers buffers;
    const auto big = migrate_directory(lent.library(), "Big", 2, {}, &buffers);
    expect_same(big, migrate_directory(own.library(), "Big", 2));
    EXPECT_EQ(big.migrated, static_cast<std::uint64_t>(kCopyImages + 1000));
    expect_same(migrate_directory(lent.library(), "Photos", 1, {}, &buffers),
                migrate_directory(own.library(), "Photos", 1));
    EXPECT_EQ(first_difference(lent.dump(), own.dump()), "");
    EXPECT_EQ(lent.count("SELECT COUNT(*) FROM images WHERE length(negative_prompt) = 300000"), 1);
}

TEST(DirectoryCopy, AnEmptyOrAbsentDirectoryCopiesNothing) {
    SourceLibrary library(false);
    library.directory("DELETE FROM image_tags; DELETE FROM image_files; DELETE FROM images");
    const auto before = library.dump();
    for (std::int64_t id : {1, 2}) {
        const auto result = migrate_directory(library.library(), "Photos", id);
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(result.migrated, 0u);
        EXPECT_EQ(result.skipped, 0u);
    }
    EXPECT_EQ(library.dump(), before);
    EXPECT_FALSE(std::filesystem::exists(library.library().directory_dbs.directories_folder() / "2.db"));
}

TEST(DirectoryCopy, MissingFromMainCountsWhatTheMainDatabaseLacks) {
    SourceLibrary library(false);
    auto missing = [&] {
        auto main = library.library().pool.get();
        auto source = db::get_directory_db(library.library().directory_dbs, 1)->get();
        EXPECT_TRUE(main && source);
        auto counted = missing_from_main(**main, **source);
        EXPECT_TRUE(counted) << counted.error();
        return counted.value_or(MissingRows{-1, -1, -1});
    };
    auto expect = [](MissingRows got, MissingRows want) {
        EXPECT_EQ(got.images, want.images);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.tags, want.tags);
    };
    const std::int64_t files = kCopyImages + kCopyImages / 10, tags = kCopyImages / 3 + kCopyImages / 7;
    // Three images are held, one with one of its links; the records of the other images are
    // missing, even the one whose path the main database holds for another image.
    expect(missing(), {kCopyImages - 3, files, tags - 1});

    ASSERT_TRUE(migrate_directory(library.library(), "Photos", 1).errors.empty());
    EXPECT_TRUE(missing().none()) << "a path held for another image counts as held";

    // Rows past the first chunk count; records and links of no image do not.
    library.directory(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
        INSERT INTO images (filename, file_hash) SELECT 'g' || i, 'g' || i FROM n;
        PRAGMA foreign_keys = OFF;
        INSERT INTO image_files (image_id, original_path) VALUES (999999, '/nowhere');
        INSERT INTO image_tags (image_id, tag_id) VALUES (999999, 1);
        INSERT INTO image_tags (image_id, tag_id) SELECT id, 2 FROM images WHERE file_hash = 'g10000';
        PRAGMA foreign_keys = ON;)");
    expect(missing(), {10000, 0, 1});
}

}  // namespace
}  // namespace mirrowdale::services::migration
