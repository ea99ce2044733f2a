// The primary library's file routes over real sockets on real files: importing one file only from
// inside its directory, dropping the record of a file only once it is gone, and the library-wide
// verification, thumbnail and clean-up jobs.

#include <cstdlib>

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

}  // namespace
}  // namespace mirrowdale::routes::directories
