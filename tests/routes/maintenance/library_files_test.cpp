// The primary library's file routes over real sockets on real files: importing one file only from
// inside its directory, dropping the record of a file only once it is gone, and the library-wide
// verification, thumbnail and clean-up jobs; and an old library's image times after an update.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "db/registry.hpp"
#include "util/time.hpp"

#include "routes/directories/care_fixture.hpp"

namespace mirrowdale::routes::directories {
namespace {

bool picture(const fs::path& to) {
    fs::create_directories(to.parent_path());
    return std::system(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 '{}'",
                                   to.string())
                           .c_str()) == 0;
}

using LibraryFilesTest = DirectoryCareTest;

TEST_F(LibraryFilesTest, ImportFileTakesOnlyFilesInsideItsDirectory) {
    const auto root = fs::canonical(media.path()) / "pics";
    auto id = add_directory(root);
    ASSERT_TRUE(picture(root / "a.png"));
    ASSERT_TRUE(picture(media.path() / "outside.png"));
    fs::create_symlink(media.path() / "outside.png", root / "link.png");
    fs::create_directories(root / "folder");
    auto import = [&](json body) { return send("POST", "/api/library/import-file", body); };
    const json refused = detail("Path is not within the watched directory");
    struct Case {
        json body;
        unsigned status;
        json answer;
    };
    const Case cases[] = {
        {{{"file_path", (root / "a.png").string()}}, 400, detail("watch_directory_id required")},
        {{{"file_path", (root / "a.png").string()}, {"watch_directory_id", nullptr}},
         400,
         detail("watch_directory_id required")},
        {{{"file_path", (media.path() / "outside.png").string()}, {"watch_directory_id", id}}, 403, refused},
        {{{"file_path", (root / ".." / "outside.png").string()}, {"watch_directory_id", id}}, 403, refused},
        {{{"file_path", (root / "link.png").string()}, {"watch_directory_id", id}}, 403, refused},
        {{{"file_path", "pics/a.png"}, {"watch_directory_id", id}}, 403, refused},
        {{{"file_path", (root / "a.png").string()}, {"watch_directory_id", 99}}, 404, detail("Directory not found")},
        {{{"file_path", (root / "nothing.png").string()}, {"watch_directory_id", id}},
         200,
         {{"directory_id", id},
          {"filename", nullptr},
          {"image_id", nullptr},
          {"message", "File not found"},
          {"status", "error"}}},
        {{{"file_path", (root / "folder").string()}, {"watch_directory_id", id}},
         200,
         {{"directory_id", id},
          {"filename", nullptr},
          {"image_id", nullptr},
          {"message", "Not a file"},
          {"status", "error"}}},
    };
    for (const auto& c : cases) {
        auto reply = import(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "99.db"));
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files"), std::vector<std::string>{});

    auto first = import({{"file_path", (root / "a.png").string()}, {"watch_directory_id", id}});
    ASSERT_EQ(first.body["status"], "imported") << first.text;
    EXPECT_TRUE(
        fs::exists(server.data_dir() / "thumbnails" / (services::fast_file_hash(root / "a.png").value() + ".webp")));
    EXPECT_EQ(import({{"file_path", (root / "a.png").string()}, {"watch_directory_id", id}}).body["message"],
              "Path already imported");
    fs::copy_file(root / "a.png", root / "copy.png");
    auto copy = import({{"file_path", (root / "copy.png").string()}, {"watch_directory_id", id}}).body;
    EXPECT_EQ(copy["message"], "Duplicate file (added new path reference)");
    EXPECT_EQ(copy["image_id"], first.body["image_id"]);
}

TEST_F(LibraryFilesTest, FileMissingOnlyForAFileThatIsGone) {
    const auto root = media.path() / "pics";
    auto id = add_directory(root);
    write(root / "one.jpg", "one");
    write(root / "two.jpg", "two");
    record(id, root / "one.jpg");
    record(id, root / "two.jpg");
    const auto thumb =
        server.data_dir() / "thumbnails" / (services::fast_file_hash(root / "one.jpg").value() + ".webp");
    write(thumb, "w");
    auto missing = [&](const fs::path& p) {
        return send("POST", "/api/library/file-missing", json{{"file_path", p.string()}});
    };

    auto still_there = missing(root / "one.jpg");
    EXPECT_EQ(still_there.status, 400u);
    EXPECT_EQ(still_there.body, detail("File still exists"));
    EXPECT_EQ(rows(id, "SELECT COUNT(*) FROM image_files"), std::vector<std::string>{"2"});

    fs::remove(root / "one.jpg");
    EXPECT_EQ(missing(root / "one.jpg").body, json({{"marked_missing", true}}));
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_EQ(main_db()->query_int64("SELECT image_count FROM watch_directories").value(), 1);
    const json none{{"marked_missing", false}, {"message", "File not found in any directory"}};
    EXPECT_EQ(missing(root / "one.jpg").body, none);
    EXPECT_EQ(missing(root / "ONE.jpg").body, none);
    EXPECT_EQ(send("POST", "/api/library/file-missing", json::object()).status, 422u);
}

// Thumbnails are written for the images read whole: one that cannot be read fails the request
// rather than writing those before it and answering success.
TEST_F(LibraryFilesTest, AThumbnailSourceFailingWhileReadIsADatabaseError) {
    auto id = add_directory(media.path() / "pics");
    record(id, media.path() / "pics" / "a.png", "aaaaaaaaaaaaaaaa");
    record(id, media.path() / "pics" / "b.png", "bbbbbbbbbbbbbbbb");
    {
        auto c = directory_db(id);
        ASSERT_TRUE(c->exec("ALTER TABLE images RENAME TO stored_images"));
        ASSERT_TRUE(c->exec(
            "CREATE VIEW images AS SELECT id, CASE WHEN id = 2 THEN json('x') ELSE file_hash END AS file_hash FROM "
            "stored_images"));
    }
    auto reply = send("POST", "/api/library/regenerate-thumbnails");
    EXPECT_EQ(reply.status, 500u) << reply.text;
    EXPECT_EQ(reply.body["detail"], "Database error: malformed JSON");
}

TEST_F(LibraryFilesTest, MaintenanceJobs) {
    const auto root = media.path() / "drive" / "pics";
    auto a = add_directory(root);
    auto b = add_directory(media.path() / "b");
    ASSERT_TRUE(picture(root / "p.png"));
    record(a, root / "p.png");
    write(media.path() / "b" / "kept.jpg", "kept");
    record(b, media.path() / "b" / "kept.jpg");
    record(b, media.path() / "b" / "gone.jpg", "1234123412341234");
    ASSERT_TRUE(directory_db(b)->exec("UPDATE image_files SET file_exists = 0"));  // never looked at again
    ASSERT_TRUE(main_db()->exec("UPDATE task_queue SET status = 'completed'"));

    // One verification per directory, each naming its directory.
    auto verify = send("POST", "/api/library/verify-files").body;
    EXPECT_EQ(verify["message"], "File verification queued");
    EXPECT_EQ(verify["task_ids"].size(), 2u);
    EXPECT_EQ(main_db()
                  ->query_int64("SELECT COUNT(*) FROM task_queue WHERE task_type = 'verify_files' AND status = "
                                "'pending' AND json_extract(payload, '$.directory_id') IS NOT NULL")
                  .value(),
              2);

    // A missing thumbnail is written again; a named directory without a database creates none.
    EXPECT_EQ(send("POST", "/api/library/regenerate-thumbnails").body,
              json({{"failed", 0}, {"missing", 1}, {"regenerated", 1}}));
    EXPECT_EQ(send("POST", "/api/library/regenerate-thumbnails").body,
              json({{"failed", 0}, {"missing", 0}, {"regenerated", 0}}));
    EXPECT_EQ(send("POST", "/api/library/regenerate-thumbnails?directory_id=77").body["missing"], 0);
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "77.db"));

    // The drive of `a` goes away: its records stay and it is named; b's gone file is dropped.
    fs::rename(media.path() / "drive", media.path() / "unplugged");
    auto cleaned = send("POST", "/api/library/clean-missing").body;
    EXPECT_EQ(
        cleaned,
        json({{"message", "Removed 1 missing file references"}, {"removed", 1}, {"unreachable_directories", {a}}}));
    EXPECT_EQ(rows(a, "SELECT COUNT(*) FROM image_files"), std::vector<std::string>{"1"});
    EXPECT_EQ(main_db()->query_int64(fmt::format("SELECT image_count FROM watch_directories WHERE id = {}", b)).value(),
              1);
}

// A library written while image times were kept in SQLite's datetime form, served after an
// update: its directory database is migrated when first opened, a rescan of a file that did not
// change finds it unchanged, and the list's date orders, its date filter and the folder covers
// place old and newly imported images together correctly.

bool picture_of(const fs::path& to, const std::string& source) {
    fs::create_directories(to.parent_path());
    return std::system(
               fmt::format("ffmpeg -loglevel error -y -f lavfi -i {}:rate=1 -frames:v 1 '{}'", source, to.string())
                   .c_str()) == 0;
}

void set_file_time(const fs::path& path, util::SystemTime time) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const struct timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                                      {since / 1'000'000'000, since % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const util::SystemTime kOldDay = std::chrono::sys_days{std::chrono::year{2024} / 1 / 10};

std::vector<std::int64_t> listed_ids(const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : page["images"]) out.push_back(item["id"].get<std::int64_t>());
    return out;
}

class ImageTimesTest : public DirectoryCareTest {
protected:
    // The old library: images 1 (a.png) and 2 (b.png) with real files, 3 and 4 records only (no
    // file time), every time in the old form and the database one version behind.
    void SetUp() override {
        root = fs::canonical(media.path()) / "pics";
        ASSERT_TRUE(picture_of(root / "a.png", "testsrc=size=64x48"));
        ASSERT_TRUE(picture_of(root / "b.png", "mandelbrot=size=64x48"));
        ASSERT_TRUE(picture_of(root / "c.png", "smptebars=size=64x48"));
        set_file_time(root / "a.png", kOldDay + std::chrono::hours(12) + std::chrono::milliseconds(250));
        set_file_time(root / "b.png", kOldDay + std::chrono::hours(16) + std::chrono::milliseconds(750));
        set_file_time(root / "c.png", kOldDay + std::chrono::hours(8) + std::chrono::milliseconds(500));
        const auto now = std::chrono::system_clock::now();
        {
            auto old = db::open_library(folder.path(), "Old");
            ASSERT_TRUE(old) << old.error();
            auto main = old->pool.get().value();
            ASSERT_TRUE(main->exec(
                fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'Pics')", root.string())));
            auto c = old->directory_dbs.get(1).value().get().value();
            auto add = [&](int id, const std::string& name, const std::string& hash, const std::string& source,
                           const std::string& created, const std::string& modified) {
                ASSERT_TRUE(c->exec(fmt::format(
                    "INSERT INTO images (id, filename, file_hash, import_source, created_at, file_created_at, "
                    "file_modified_at) VALUES ({0}, 'f{0}.png', '{1}', {2}, '{3}', {4}, {4});"
                    "INSERT INTO image_files (image_id, original_path, file_extension) VALUES ({0}, '{5}', 'png')",
                    id, hash, source, created, modified, (root / name).string())));
            };
            const std::string folder_text = "'" + root.string() + "'";
            add(1, "a.png", services::fast_file_hash(root / "a.png").value(), folder_text, "2024-02-01 10:00:00",
                "'2024-01-10 12:00:00'");
            add(2, "b.png", services::fast_file_hash(root / "b.png").value(), folder_text, "2024-02-01 10:00:01",
                "'2024-01-10 16:00:00'");
            add(3, "gone1.png", "h3", "NULL", util::to_sqlite_datetime(now - std::chrono::hours(1)), "NULL");
            add(4, "gone2.png", "h4", "NULL", util::to_sqlite_datetime(now - std::chrono::hours(240)), "NULL");
            // Back to before the rewrite of image times (version 8), as a library of that age is.
            ASSERT_TRUE(c->exec("DELETE FROM schema_version WHERE version >= 8"));
        }
        auto opened = db::open_library(folder.path(), "Old");
        ASSERT_TRUE(opened) << opened.error();
        server.state()->libraries =
            std::make_shared<db::LibraryRegistry>(std::make_shared<db::Library>(std::move(*opened)));
    }

    json list(const std::string& query) {
        auto reply = send("GET", "/api/images?per_page=50&" + query);
        EXPECT_EQ(reply.status, 200u) << reply.text;
        return reply.body;
    }
    Reply import(const std::string& name) {
        return send("POST", "/api/library/import-file",
                    json{{"file_path", (root / name).string()}, {"watch_directory_id", 1}});
    }

    testing::TempDir folder{"mirrowdale-old-library"};
    fs::path root;
};

TEST_F(ImageTimesTest, AnOldLibraryIsMigratedAndListsOldAndNewImagesInOrder) {
    // Unchanged files answer as already imported, and their migrated rows are not written again
    // although the files' own times have fractions the old texts never held.
    for (const char* name : {"a.png", "b.png"}) {
        auto again = import(name);
        EXPECT_EQ(again.body["status"], "duplicate") << again.text;
        EXPECT_EQ(again.body["message"], "Path already imported");
    }
    EXPECT_EQ(
        rows(1,
             "SELECT created_at || ' ' || file_created_at || ' ' || file_modified_at FROM images "
             "WHERE id < 3 ORDER BY id"),
        (std::vector<std::string>{"2024-02-01T10:00:00+00:00 2024-01-10T12:00:00+00:00 2024-01-10T12:00:00+00:00",
                                  "2024-02-01T10:00:01+00:00 2024-01-10T16:00:00+00:00 2024-01-10T16:00:00+00:00"}));

    // A new image of the same day, earlier than both old ones.
    auto fresh = import("c.png");
    ASSERT_EQ(fresh.body["status"], "imported") << fresh.text;
    const std::int64_t c = fresh.body["image_id"].get<std::int64_t>();
    EXPECT_EQ(rows(1, fmt::format("SELECT file_modified_at FROM images WHERE id = {}", c)),
              std::vector<std::string>{"2024-01-10T08:00:00.500+00:00"});

    // Newest first: the two records by their creation time (within the last days), then the
    // files by their own times.
    auto newest = list("sort=newest");
    EXPECT_EQ(listed_ids(newest), (std::vector<std::int64_t>{3, 4, 2, 1, c}));
    EXPECT_EQ(listed_ids(list("sort=oldest")), (std::vector<std::int64_t>{c, 1, 2, 4, 3}));
    // The answers carry the stored texts.
    for (const auto& item : newest["images"]) {
        if (item["id"] == c) {
            EXPECT_EQ(item["file_modified_at"], "2024-01-10T08:00:00.500+00:00");
        } else if (item["id"] == 1) {
            EXPECT_EQ(item["file_modified_at"], "2024-01-10T12:00:00+00:00");
        }
    }
    // The date filter reads the creation time: the new import and the record of an hour ago.
    auto week = listed_ids(list("sort=oldest&timeframe=week"));
    std::sort(week.begin(), week.end());
    EXPECT_EQ(week, (std::vector<std::int64_t>{3, c}));

    // The folder's cover is its most recent image by the same order.
    auto folders = send("GET", "/api/images/folders");
    ASSERT_EQ(folders.status, 200u) << folders.text;
    bool found = false;
    for (const auto& f : folders.body["folders"]) {
        if (f["path"] != root.string()) continue;
        found = true;
        EXPECT_EQ(f["count"], 3);
        EXPECT_TRUE(f["thumbnail_url"].get<std::string>().starts_with("/api/images/2/thumbnail")) << f;
    }
    EXPECT_TRUE(found) << folders.text;
}

}  // namespace
}  // namespace mirrowdale::routes::directories
