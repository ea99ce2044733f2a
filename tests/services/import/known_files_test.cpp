/*
 * Checks which stored paths a folder read returns, and when a file on disk counts as unchanged
 * since it was imported. The first test fills a fresh database with one image row and one file row
 * per path, then reads one folder at a time through the same connection and looks paths up in the
 * result. The second test needs no database: it parses a stored time into nanoseconds and compares
 * it with a file's stamp.
 */
#include "services/import/known_files.hpp"

#include <gtest/gtest.h>

#include "db/directory_db.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services {
namespace {

// A folder's records are the paths directly inside it: not those of its subfolders, nor those of
// folders whose names merely begin with its own.
TEST(KnownFolder, ReadsTheFilesDirectlyInsideTheFolder) {
    testing::TempDir dir;
    auto conn = db::Connection::open(dir / "1.db").value();
    ASSERT_TRUE(db::init_directory_schema(conn));
    // The neighbours are chosen by byte order: '-' sorts just before '/' and '0' just after it, so
    // /m-x and /m0 lie on either side of /m/ and would show up if a range bound were off by one.
    const std::vector<std::string> paths = {"/m/a.jpg",  "/m/sub/b.jpg", "/m/sub/deeper/c.jpg", "/m/sub.jpg",
                                            "/m/z.jpg",  "/m-x/d.jpg",   "/m0/e.jpg",           "/m/sub0/f.jpg",
                                            "/mm/g.jpg", "/m/sub/h.jpg"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Ids are the index plus one. The path doubles as the hash, which gives every row a
        // different one.
        ASSERT_TRUE(db::execute_bound(conn,
                                      "INSERT INTO images (id, filename, file_hash, file_size, file_modified_at) "
                                      "VALUES (?1, 'x', ?2, ?1, '2026-12-15 03:25:18')",
                                      static_cast<std::int64_t>(i + 1), paths[i]));
        ASSERT_TRUE(db::execute_bound(conn, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)",
                                      static_cast<std::int64_t>(i + 1), paths[i]));
    }
    struct Case {
        std::string folder;
        std::vector<std::string> found, not_found;
    };
    const std::vector<Case> cases = {
        {"/m", {"/m/a.jpg", "/m/sub.jpg", "/m/z.jpg"}, {"/m/sub/b.jpg", "/m-x/d.jpg", "/m0/e.jpg", "/mm/g.jpg"}},
        {"/m/", {"/m/a.jpg", "/m/sub.jpg", "/m/z.jpg"}, {"/m/sub0/f.jpg"}},
        {"/m/sub", {"/m/sub/b.jpg", "/m/sub/h.jpg"}, {"/m/sub/deeper/c.jpg", "/m/sub.jpg", "/m/sub0/f.jpg"}},
        {"/nowhere", {}, {"/nowhere/a.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto known = KnownFolder::read(conn, c.folder);
        // A folder without records, such as /nowhere, must succeed with an empty result and not
        // fail.
        ASSERT_TRUE(known) << known.error();
        // The count catches extra paths that not_found does not list, such as /m/sub/h.jpg under
        // /m.
        EXPECT_EQ(known->size(), c.found.size());
        for (const auto& path : c.found) {
            const KnownFile* file = known->find(path);
            ASSERT_NE(file, nullptr) << path;
            // Turns the position back into the id: /m/z.jpg is at index 4, so its image is 5.
            EXPECT_EQ(file->image_id, std::find(paths.begin(), paths.end(), path) - paths.begin() + 1);
            EXPECT_EQ(file->modified, 1797305118LL * 1'000'000'000);
        }
        for (const auto& path : c.not_found) EXPECT_EQ(known->find(path), nullptr) << path;
    }
    // The reads must not leave a transaction open on the shared connection.
    EXPECT_TRUE(conn.autocommit());
}

// Stored times come in both forms; one without a fraction (all that older libraries kept) matches
// any time within its second, one with a fraction only itself.
TEST(KnownFolder, MatchesStoredTimesOfEitherForm) {
    constexpr std::int64_t kSecond = 1797305118LL * 1'000'000'000;
    struct Case {
        const char* stored;
        std::int64_t file_time;
        bool unchanged;
    };
    // The fourth case is the first nanosecond of the next second, just past what a time without a
    // fraction covers. A short fraction is scaled, so .120 means 120,000,000 ns. Text that cannot
    // be parsed as a time must not match.
    const Case cases[] = {
        {"2026-12-15 03:25:18", kSecond, true},
        {"2026-12-15 03:25:18", kSecond + 123456789, true},
        {"2026-12-15T03:25:18+00:00", kSecond + 999999999, true},
        {"2026-12-15 03:25:18", kSecond + 1'000'000'000, false},
        {"2026-12-15T03:25:18.123456789+00:00", kSecond + 123456789, true},
        {"2026-12-15T03:25:18.123456789+00:00", kSecond + 123456788, false},
        {"2026-12-15T03:25:18.120+00:00", kSecond + 120'000'000, true},
        {"2026-12-15T03:25:18.120+00:00", kSecond, false},
        {"15 Dec 2026", kSecond, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Both sizes are 10, so only the time can decide the outcome.
        KnownFile known{.image_id = 1, .modified = stored_time_nanos(c.stored), .size = 10};
        EXPECT_EQ(unchanged_since_import(known, FileStamp{.modified = c.file_time, .size = 10}), c.unchanged);
    }
}

}  // namespace
}  // namespace mirrowdale::services
