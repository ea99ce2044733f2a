// Scans, completion of fast imports, verification and the upload runner on real folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "services/import/content_hash.hpp"
#include "services/task_queue/complete_imports.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/upload_task.hpp"
#include "services/task_queue/worker.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// Makes a picture that really decodes, with size given as width x height. It creates missing
// parent folders and returns false if ffmpeg is absent or fails, so callers assert on the result.
bool make_png(const fs::path& out, const std::string& size) {
    fs::create_directories(out.parent_path());
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=" + size + "' -frames:v 1 '" +
                      out.string() + "' </dev/null";
    return std::system(cmd.c_str()) == 0;
}

using mirrowdale::testing::write_file;
using mirrowdale::testing::write_media;

// Each test fills the folder media, queues a task for it and runs the worker step by step. Tasks
// and watched folders are read through sql(), while images and their files are in the directory's
// own database, reached through dir_count().
struct DirectoryTaskTest : QueueFixture {
    // The folder has to be registered first, because its row id names the directory in task
    // payloads and selects its database.
    DirectoryTaskTest() {
        media = tmp / "media";
        fs::create_directories(media);
        directory_id = add_watch_directory(media);
    }

    // The new id is read from the same connection straight after the insert, before another insert
    // can replace it.
    std::int64_t add_watch_directory(const fs::path& path) {
        auto s = sql().prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'media')").value();
        s.bind(1, path.string()).value();
        s.run().value();
        return sql().last_insert_rowid();
    }

    // Runs a query that yields one integer against the directory's database. It also serves to
    // fetch an id, not just a count.
    std::int64_t dir_count(const std::string& query) {
        auto pool = db::get_directory_db(context.primary().directory_dbs, directory_id).value();
        auto connection = pool.get().value();
        return connection->query_int64(query).value();
    }

    bool iterate() {
        auto r = run_sync(process_next_task(context));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(false);
    }

    // Members of extra replace those of the same name in the basic payload. The second value()
    // throws if the request was dropped as a duplicate, so an earlier scan of this directory has
    // to be finished before the next is queued.
    std::int64_t queue_scan(json extra = json::object()) {
        json payload{{"directory_id", directory_id}, {"directory_path", media.string()}};
        payload.update(extra);
        return enqueue_task(context, TaskType::ScanDirectory, payload, priority::kDirectoryScan).value().value();
    }

    fs::path media;
    std::int64_t directory_id = 0;
};

TEST_F(DirectoryTaskTest, AScanImportsEveryFileOnceAndQueuesTheCompletion) {
    mirrowdale::testing::LogCapture log;
    ASSERT_TRUE(make_png(media / "real.png", "64x48"));
    ASSERT_TRUE(make_png(media / "sub" / "deeper" / "real2.png", "32x32"));
    write_media(media / "a.jpg", "jpeg bytes a");
    write_media(media / "sub" / "b.webp", "webp bytes b");
    write_media(media / "Dumpster" / "kept.gif", "gif bytes");  // only the exact name is special
    write_media(media / "dumpster" / "skipped.png", "skipped");
    write_media(media / "sub" / "dumpster" / "deep" / "skipped.png", "skipped too");
    write_file(media / "notes.txt", "not media");
    write_media(media / ".hidden.jpg.png", "multi-dot image name");
    // This link leads back to the folder being scanned, so a walk that followed it blindly would
    // go round in circles.
    fs::create_directory_symlink(media, media / "sub" / "loop");
    // The target does not exist; the link must neither be imported nor counted as an error.
    fs::create_symlink(tmp / "nowhere.png", media / "broken.png");
    fs::create_symlink(media / "a.jpg", media / "sub" / "link.jpg");  // followed: one more reference

    auto scan = queue_scan();
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(scan, "status"), "completed") << column(scan, "error_message");
    // The link to a.jpg has the same content as its target, so it is the one duplicate. It adds a
    // file reference but no image, which is why the database holds five images and six files.
    EXPECT_EQ(log.count("[TaskQueue] Scan complete (fast): 6 found, 5 imported, 1 duplicates, 0 errors"), 1u);
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images"), 5);
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM image_files"), 6);
    EXPECT_EQ(sql().query_text(fmt::format("SELECT last_scanned_at FROM watch_directories WHERE id = {}", directory_id)).value(),
              "2026-03-01T12:00:00+00:00");
    // The count kept with the folder is that of images, not of the six file references.
    EXPECT_EQ(sql().query_int64(fmt::format("SELECT image_count FROM watch_directories WHERE id = {}", directory_id)).value(), 5);

    ASSERT_EQ(count_rows("task_type = 'complete_directory_imports'"), 1);
    auto completion = sql().query_int64("SELECT id FROM task_queue WHERE task_type = 'complete_directory_imports'").value();
    EXPECT_EQ(column(completion, "priority"), "200");
    // The scan's payload named no library, and the completion passes that on as an explicit null.
    // The stored text is compared, so the order of the keys matters too.
    EXPECT_EQ(column(completion, "payload"),
              util::to_compact(json{{"directory_id", directory_id}, {"directory_path", media.string()}, {"library_id", nullptr}}));

    // Throws away the events of the scan, so that the loop below sees those of the completion
    // alone.
    take_events();
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(completion, "status"), "completed") << column(completion, "error_message");
    int image_updates = 0, ready = 0;
    std::vector<std::int64_t> hashing;
    for (auto& e : take_events()) {
        if (e.type == "image_updated") {
            ++image_updates;
            // The flag adds 1 when true and 0 when false, which counts the images whose thumbnail
            // could be made.
            ready += e.data["thumbnail_ready"].get<bool>();
        }
        if (e.type == "task_progress" && e.data["phase"] == "hashing") hashing.push_back(e.data["processed"].get<std::int64_t>());
        if (e.type == "task_progress") {
            // The events name the library by its uuid even though the payload held null.
            EXPECT_EQ(e.data["library_id"], context.primary().uuid);
        }
    }
    EXPECT_EQ(image_updates, 5);
    EXPECT_EQ(ready, 2) << "only the two real pictures decode";
    // With five images the hashing phase reports at its start and at its end, with nothing in
    // between.
    EXPECT_EQ(hashing, (std::vector<std::int64_t>{0, 5}));
    // The three files that do not decode get a value here as well, so none of them still looks
    // unprocessed.
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 0);

    // A second scan finds everything known.
    queue_scan();
    ASSERT_TRUE(iterate());
    EXPECT_EQ(log.count("[TaskQueue] Scan complete (fast): 6 found, 0 imported, 6 duplicates, 0 errors"), 1u);
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images"), 5);
}

TEST_F(DirectoryTaskTest, ScanOptionsAndRefusals) {
    mirrowdale::testing::LogCapture log;
    write_media(media / "top.jpg", "top");
    write_media(media / "sub" / "inner.jpg", "inner");
    // Without recursion inner.jpg is not found. Without fast import the scan does the whole work
    // itself, so it queues no completion and its log line lacks the word "(fast)".
    auto scan = queue_scan({{"recursive", false}, {"fast_import", false}});
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(scan, "status"), "completed");
    EXPECT_EQ(log.count("[TaskQueue] Scan complete: 1 found, 1 imported, 0 duplicates, 0 errors"), 1u);
    EXPECT_EQ(count_rows("task_type = 'complete_directory_imports'"), 0);

    struct Case {
        json payload;
        std::string error;
    };
    // The first id is a floating-point number and counts as missing. The last case names an
    // existing file, which is refused with the same words as a folder that does not exist.
    const std::vector<Case> cases{
        {{{"directory_id", 5.0}, {"directory_path", media.string()}}, "Internal error: Missing directory_id"},
        {{{"directory_id", 101}}, "Internal error: Missing directory_path"},
        {{{"directory_id", 102}, {"directory_path", (media / "gone").string()}},
         "Bad request: Directory does not exist: " + (media / "gone").string()},
        {{{"directory_id", 103}, {"directory_path", (media / "top.jpg").string()}},
         "Bad request: Directory does not exist: " + (media / "top.jpg").string()},
    };
    for (const auto& c : cases) {
        // A failed task that waits for a retry is still pending and would block another scan of
        // the same directory, so the cases use different ids. The clock stands still, so each
        // iteration takes the row just queued.
        auto id = enqueue_task(context, TaskType::ScanDirectory, c.payload, 0).value().value();
        ASSERT_TRUE(iterate());
        EXPECT_EQ(column(id, "error_message"), c.error) << c.payload.dump();
    }
    // A folder whose every parent up to the root is gone lies on an unplugged drive: skipped.
    auto offline = enqueue_task(context, TaskType::ScanDirectory,
                                json{{"directory_id", 77}, {"directory_path", "/mirrowdale-no-such-drive/photos"}}, 0);
    ASSERT_TRUE(iterate());
    // The task succeeds and so is not retried. The missing folder above is an error because its
    // parent exists, which shows that the drive is there.
    EXPECT_EQ(column(offline.value().value(), "status"), "completed");
    EXPECT_EQ(log.count("[TaskQueue] Skipping scan for directory #77 — drive offline"), 1u);
}

// Links are followed only where they stay inside the watched folder: a picture named link to a
// system file, or a folder link to elsewhere, brings nothing in.
TEST_F(DirectoryTaskTest, AScanImportsOnlyWhatResolvesInsideTheFolder) {
    ASSERT_TRUE(make_png(media / "inside.png", "64x48"));
    ASSERT_TRUE(make_png(media / "sub" / "deep.png", "32x32"));
    const fs::path elsewhere = tmp / "elsewhere";
    ASSERT_TRUE(make_png(elsewhere / "private.png", "40x30"));
    // The name ends like a picture, so the extension alone would let it in; what keeps it out is
    // where the link leads.
    fs::create_symlink("/etc/passwd", media / "passwd.jpg");
    fs::create_symlink(elsewhere, media / "out");
    fs::create_symlink(elsewhere / "private.png", media / "private.png");
    fs::create_symlink(media / "inside.png", media / "again.png");  // inside: still fine
    fs::create_symlink(media / "sub", media / "sub-link");          // inside, and already walked
    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    // The paths are made relative by their text, without resolving links, so a file reached
    // through a link keeps the name under which the walk found it.
    auto paths = [&] {
        std::set<std::string> out;
        auto pool = db::get_directory_db(context.primary().directory_dbs, directory_id).value();
        auto connection = pool.get().value();
        auto s = connection->prepare("SELECT original_path FROM image_files").value();
        while (s.step().value()) out.insert(fs::path(s.column_string(0)).lexically_relative(media).string());
        return out;
    }();
    // The picture in sub appears twice, once directly and once through sub-link, because a folder
    // link that stays inside is followed. Nothing reached through passwd.jpg, out or private.png
    // is recorded.
    EXPECT_EQ(paths, (std::set<std::string>{"again.png", "inside.png", "sub/deep.png", "sub-link/deep.png"}));
}

// A rescan tells an unchanged file by its time and size: a file whose size changed while its
// time stayed is imported again, with its new content.
TEST_F(DirectoryTaskTest, ARescanNoticesASizeChangeUnderTheSameTime) {
    mirrowdale::testing::LogCapture log;
    write_media(media / "a.jpg", "first a");
    write_media(media / "sub" / "b.jpg", "first b");
    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    // Taken before the rewrite and put back after it, so that the size is the only sign of the
    // change.
    const auto time = fs::last_write_time(media / "a.jpg");
    write_media(media / "a.jpg", "second and longer a");
    fs::last_write_time(media / "a.jpg", time);

    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    EXPECT_EQ(log.count("[TaskQueue] Scan complete: 2 found, 1 imported, 1 duplicates, 0 errors"), 1u);
    // Still two images: the new content takes the place of the old one instead of standing beside
    // it.
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images"), 2);
    // The new text has 19 characters and the mark in front of it 3 bytes, which makes 22.
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images WHERE file_size = 22"), 1);  // with the JPEG mark
}

TEST_F(DirectoryTaskTest, CleanUpDropsOnlyFilesThatAreReallyGone) {
    mirrowdale::testing::LogCapture log;
    write_media(media / "keep.jpg", "keep");
    write_media(media / "sub" / "gone.jpg", "gone");
    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    ASSERT_EQ(dir_count("SELECT COUNT(*) FROM image_files"), 2);

    fs::remove(media / "sub" / "gone.jpg");
    // Deleted files are dropped because this scan asks for it with clean_deleted.
    queue_scan({{"fast_import", false}, {"clean_deleted", true}});
    ASSERT_TRUE(iterate());
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM image_files"), 1);
    // The image goes together with its last file reference, so no image is left without a file.
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images"), 1);

    // The folder suddenly holds no media at all while a file is recorded as present: the walk
    // is not trusted and nothing is dropped.
    fs::rename(media / "keep.jpg", tmp / "keep.jpg");
    // The folder still exists and is not empty, so neither a missing nor an empty folder explains
    // why the clean-up is skipped.
    write_file(media / "notes.txt", "left behind");
    queue_scan({{"fast_import", false}, {"clean_deleted", true}});
    ASSERT_TRUE(iterate());
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM image_files"), 1);
    EXPECT_EQ(log.count(fmt::format("[TaskQueue] Skipping clean-up for directory #{}", directory_id)), 1u);
}

TEST_F(DirectoryTaskTest, VerificationReportsItsCounts) {
    mirrowdale::testing::LogCapture log;
    write_media(media / "a.jpg", "a");
    write_media(media / "sub" / "b.jpg", "b");
    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    fs::remove(media / "sub" / "b.jpg");
    enqueue_task(context, TaskType::VerifyFiles, json{{"directory_id", directory_id}}, priority::kLibraryVerify).value();
    ASSERT_TRUE(iterate());
    // Both files were recorded by the scan, and b.jpg was removed afterwards. Its folder is still
    // there, so it counts as deleted and not as offline.
    EXPECT_EQ(log.count("[TaskQueue] Verify complete: 1 verified, 1 deleted, 0 offline"), 1u);
    // The library-wide request carries no directory and does nothing.
    auto empty = enqueue_task(context, TaskType::VerifyFiles, json::object(), 1).value().value();
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(empty, "status"), "completed");
    // This count also matches the longer line checked above, so a total of 1 means that the
    // request without a directory logged nothing of the kind.
    EXPECT_EQ(log.count("[TaskQueue] Verify complete"), 1u);
}

TEST_F(DirectoryTaskTest, ACancelledCompletionStopsBeforeHashing) {
    mirrowdale::testing::LogCapture log;
    write_media(media / "a.jpg", "a");
    // A fast scan leaves the perceptual hash empty for the completion to fill, which gives the
    // cancelled pass something it could have hashed.
    queue_scan();
    ASSERT_TRUE(iterate());
    CancelToken token;
    token.cancel();
    // Called directly so that the test can pass a token that is cancelled from the start. Stopping
    // early counts as success, not as an error.
    ASSERT_TRUE(run_complete_directory_imports(context, context.primary(), token, directory_id).has_value());
    EXPECT_EQ(log.count("[TaskQueue] Complete imports cancelled during thumbnail pass"), 1u);
    // The image is still without a hash, so a later pass can find it.
    EXPECT_EQ(dir_count("SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 1);
}

TEST(ThumbnailThreads, FollowTheVariableHeldBetweenOneAndEight) {
    // A number outside the range is moved to the nearest end: 0 becomes 1 and 64 becomes 8.
    EXPECT_EQ(thumbnail_thread_count("0", 6u), 1u);
    EXPECT_EQ(thumbnail_thread_count("64", 6u), 8u);
    EXPECT_EQ(thumbnail_thread_count("3", 6u), 3u);
    // Text that is no number is ignored and the second argument is used. That value is held to the
    // limit too, so 32 gives 8, and with neither value present the result is 4.
    EXPECT_EQ(thumbnail_thread_count("lots", 6u), 6u);
    EXPECT_EQ(thumbnail_thread_count(std::nullopt, 32u), 8u);
    EXPECT_EQ(thumbnail_thread_count(std::nullopt, std::nullopt), 4u);
}

TEST_F(DirectoryTaskTest, UploadTaskStoresTheWholeContentHashAndSize) {
    ASSERT_TRUE(make_png(media / "p.png", "64x48"));
    queue_scan({{"fast_import", false}});
    ASSERT_TRUE(iterate());
    // The folder holds one picture, so the query has one row and yields its id.
    auto image_id = dir_count("SELECT id FROM images");
    ASSERT_TRUE(upload_task(context.primary(), (media / "p.png").string(), image_id, directory_id).has_value());
    // Computed from the file independently of the task, then used both to find the image row and
    // to name the expected thumbnail.
    auto full = full_file_hash(media / "p.png").value();
    EXPECT_EQ(dir_count(fmt::format("SELECT COUNT(*) FROM images WHERE file_hash = '{}' AND width = 64 AND height = 48", full)), 1);
    EXPECT_TRUE(fs::exists(context.primary().root / "thumbnails" / (full + ".webp")));
    // A file deleted before the run: success, nothing touched.
    EXPECT_TRUE(upload_task(context.primary(), (media / "gone.png").string(), image_id, directory_id).has_value());
    // The row written by the first run is still found by its hash, so the run for the missing file
    // did not alter it.
    EXPECT_EQ(dir_count(fmt::format("SELECT COUNT(*) FROM images WHERE file_hash = '{}'", full)), 1);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
