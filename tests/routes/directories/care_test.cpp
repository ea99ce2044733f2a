// Looking after existing directories over real sockets: settings, verification with a drive that
// goes away and comes back, clean-up, repair by name and content, a folder change that touches
// only its own records, and deletion, and each of them when a read of the database fails part-way.
// Records are written straight into the directory's real database beside real files, so each case
// starts from the state it describes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/directories/care_fixture.hpp"
#include "services/task_queue/dispatch.hpp"
#include "state/task_queue_access.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace asio = boost::asio;

// The cases run in order against one directory row, and the row is read only once at the end. It
// therefore shows what the accepted bodies add up to, and also that the refused ones left nothing
// behind.
TEST_F(DirectoryCareTest, SettingsUpdate) {
    auto id = add_directory(media.path() / "pics");
    struct Case {
        json body;
        unsigned status;
        std::string text;
    };
    // A null counts as a field not sent, so a body of nulls is refused just as an empty one is.
    // The array is the same body with its fields by position: "Renamed" lands on name, false on
    // enabled, and the eight nulls change nothing.
    const Case cases[] = {
        {json::object(), 400, detail("No fields to update").dump()},
        {{{"name", nullptr}, {"enabled", nullptr}}, 400, detail("No fields to update").dump()},
        {{{"name", "  Holiday"}}, 200, json({{"id", id}, {"updated", true}}).dump()},
        {json::array({"Renamed", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), 200,
         json({{"id", id}, {"updated", true}}).dump()},
        {{{"recursive", nullptr}, {"show_videos", false}, {"lan_visible", false}}, 200,
         json({{"id", id}, {"updated", true}}).dump()},
    };
    // The raw text is compared rather than parsed JSON, so a change in key order or spacing of the
    // answer fails here too.
    for (auto& c : cases) {
        auto reply = send("PATCH", fmt::format("/api/directories/{}", id), c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.text, c.text) << c.body;
    }
    // Expected flags 0, 1, 0, 0, 1: enabled was set to false by the array, recursive was sent only
    // as null and stays 1, show_videos and lan_visible came from the last case, and auto_tag never
    // received a value. "Renamed" stands because it was written after "  Holiday".
    auto row = main_db()->prepare(
        "SELECT name, enabled, recursive, show_videos, lan_visible, auto_tag FROM watch_directories").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_string(0), "Renamed");
    EXPECT_EQ((std::vector<std::int64_t>{row.column_int64(1), row.column_int64(2), row.column_int64(3),
                                         row.column_int64(4), row.column_int64(5)}),
              (std::vector<std::int64_t>{0, 1, 0, 0, 1}));
    // A well-formed body for an id without a row is "Directory not found"; a value of the wrong
    // type is a 422, distinct from the 400 for a body that has nothing to update.
    EXPECT_EQ(send("PATCH", "/api/directories/99", json{{"enabled", true}}).body, detail("Directory not found"));
    EXPECT_EQ(send("PATCH", fmt::format("/api/directories/{}", id), json{{"enabled", "yes"}}).status, 422u);
}

// Each accepted request writes only the fields it carries. Its answer echoes the request, with
// null for what was not sent, so the stored row has to be read separately to see the combined
// result.
TEST_F(DirectoryCareTest, ComfyUISettings) {
    auto id = add_directory(media.path() / "gen");
    const auto target = fmt::format("/api/directories/{}/comfyui-config", id);
    // The placeholder is filled per case. As this is an ordinary string and not a compile-time
    // constant, fmt takes it as a format only through fmt::runtime.
    const std::string bad_format = "Invalid metadata_format '{}'. Must be one of: auto, a1111, comfyui, none";
    struct Case {
        std::string target;
        json body;
        unsigned status;
        json answer;
    };
    // The format is matched exactly: "ComfyUI" fails on its capitals and " none" on its leading
    // space. The case with library_id=gone expects the format message, which fixes the order of
    // the checks: the value is judged before the library is looked up. Node ids are stored as
    // typed, stray blanks and empty entries included, because they are split only when they are
    // used.
    const Case cases[] = {
        {target, json::object(), 400, detail("No fields to update")},
        {target,
         {{"metadata_format", nullptr}, {"comfyui_prompt_node_ids", nullptr}},
         400,
         detail("No fields to update")},
        {target + "?library_id=gone",
         {{"metadata_format", "ComfyUI"}},
         400,
         detail(fmt::format(fmt::runtime(bad_format), "ComfyUI"))},
        {target, {{"metadata_format", " none"}}, 400, detail(fmt::format(fmt::runtime(bad_format), " none"))},
        {"/api/directories/99/comfyui-config", {{"metadata_format", "none"}}, 404, detail("Directory not found")},
        {target,
         {{"comfyui_prompt_node_ids", " 6, ,12 "}, {"comfyui_negative_node_ids", ""}},
         200,
         {{"comfyui_negative_node_ids", ""},
          {"comfyui_prompt_node_ids", " 6, ,12 "},
          {"id", id},
          {"metadata_format", nullptr},
          {"updated", true}}},
        {target,
         json::array({nullptr, nullptr, "comfyui"}),
         200,
         {{"comfyui_negative_node_ids", nullptr},
          {"comfyui_prompt_node_ids", nullptr},
          {"id", id},
          {"metadata_format", "comfyui"},
          {"updated", true}}},
    };
    for (const auto& c : cases) {
        auto reply = send("PATCH", c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
    }
    // The last request sent only metadata_format and was answered with null for both id lists. The
    // lists from the request before it must still be in the row: null in the answer means "not
    // sent", not "cleared".
    auto row = main_db()
                   ->prepare(
                       "SELECT comfyui_prompt_node_ids, comfyui_negative_node_ids IS NULL, metadata_format FROM "
                       "watch_directories")
                   .value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_string(0), " 6, ,12 ");
    EXPECT_EQ(row.column_int64(1), 0);  // an empty text, not NULL
    EXPECT_EQ(row.column_string(2), "comfyui");
}

// The directory lies one level below "drive", so renaming that parent takes the root away as an
// unplugged drive would. The steps build on each other: one file missing under a reachable root,
// then the whole root away, then back, then one file missing again.
TEST_F(DirectoryCareTest, AnOfflineRootKeepsItsRecordsAndTheyComeBack) {
    const auto root = media.path() / "drive" / "pics";
    auto id = add_directory(root);
    write(root / "a.jpg", "aaa");
    write(root / "sub" / "b.jpg", "bbb");
    write(root / "gone.jpg", "ggg");
    record(id, root / "a.jpg");
    record(id, root / "sub" / "b.jpg");
    record(id, root / "gone.jpg");
    // Only this file is gone while its root can still be reached, so verification counts it as
    // deleted, not offline. The remaining two are the ones every later count refers to.
    fs::remove(root / "gone.jpg");
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/verify", id)).body,
              json({{"directory_id", id}, {"deleted", 1}, {"drive_offline", 0}, {"verified", 2}}));

    // The drive goes away: nothing is deleted, by verification or by clean-up.  Every look at it,
    // single or in bulk, tells how many records lie on the drive that is away.
    fs::rename(media.path() / "drive", media.path() / "unplugged");
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/verify", id)).body,
              json({{"directory_id", id}, {"deleted", 0}, {"drive_offline", 2}, {"verified", 0}}));
    // The two records were already marked offline by the request before. They must be counted
    // again, so drive_offline is the number of records that are away now, not the number that
    // changed state in this run.
    auto bulk = send("POST", "/api/directories/bulk-verify", json{{"directory_ids", {id}}}).body;
    EXPECT_EQ(bulk["totals"], json({{"deleted", 0}, {"drive_offline", 2}, {"verified", 0}})) << bulk;
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/verify", id)).body["drive_offline"], 2);
    // Every file looks missing at this moment. Clean-up has to notice that the root itself cannot
    // be reached and remove nothing, or one unplugged drive would empty the directory's records.
    auto cleaned = send("POST", fmt::format("/api/directories/{}/clean-deleted", id)).body;
    EXPECT_EQ(cleaned["removed"], 0);
    EXPECT_EQ(cleaned["root_unreachable"], true);
    EXPECT_EQ(rows(id, "SELECT file_status FROM image_files"), (std::vector<std::string>{"drive_offline", "drive_offline"}));

    // Back again: the records are available once more.
    fs::rename(media.path() / "unplugged", media.path() / "drive");
    // No repair or new scan is needed: verification alone finds both files again and turns their
    // status back to available.
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/verify", id)).body,
              json({{"directory_id", id}, {"deleted", 0}, {"drive_offline", 0}, {"verified", 2}}));
    EXPECT_EQ(rows(id, "SELECT file_status FROM image_files"), (std::vector<std::string>{"available", "available"}));

    // With the root present again a missing file is really missing, so clean-up drops its record.
    // The second call finds nothing left to remove.
    fs::remove(root / "a.jpg");
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/clean-deleted", id)).body,
              json({{"directory_id", id}, {"message", "Removed 1 records for missing files"}, {"removed", 1}}));
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/clean-deleted", id)).body["removed"], 0);
    EXPECT_EQ(send("POST", "/api/directories/77/clean-deleted").body, detail("Directory not found"));
    // Asking about an id that has no row must not create a database file for it as a side effect.
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "77.db"));
}

// An id that fails is reported in its place and does not stop the others. Results keep the order
// of the request, which is why the unknown 99 is found at index 1.
TEST_F(DirectoryCareTest, BulkVerifyReportsEachDirectory) {
    auto a = add_directory(media.path() / "a");
    write(media.path() / "a" / "x.jpg", "x");
    record(a, media.path() / "a" / "x.jpg");
    auto bulk = send("POST", "/api/directories/bulk-verify", json{{"directory_ids", {a, 99, a}}}).body;
    // The ids are taken as sent, without merging duplicates: a is verified twice and its single
    // picture gives 1 + 1 = 2 OK. The 3 counts every id in the request, the failed 99 included.
    EXPECT_EQ(bulk["message"], "Verified 3 directories: 2 OK, 0 deleted, 0 offline");
    EXPECT_EQ(bulk["results"][1], json({{"directory_id", 99}, {"error", "Not found: Directory not found"}}));
    EXPECT_EQ(bulk["totals"], json({{"deleted", 0}, {"drive_offline", 0}, {"verified", 2}}));
    // An empty list is answered at once with zero totals and no message. The library is not looked
    // up for it, so the unknown name "nope" raises no error.
    EXPECT_EQ(send("POST", "/api/directories/bulk-verify", json{{"directory_ids", json::array()}, {"library_id", "nope"}}).body,
              json({{"results", json::array()}, {"totals", {{"deleted", 0}, {"drive_offline", 0}, {"verified", 0}}}}));
    // The same body by position: the list of ids first, then the library, where null means none
    // was named.
    EXPECT_EQ(send("POST", "/api/directories/bulk-verify", json::array({json::array({a}), nullptr})).status, 200u);
}

// One record for each outcome: stays.jpg is where it was, moved.jpg has one match by name and
// content, swapped.jpg matches by name only, twice.jpg has two equal copies, and thrown.jpg lies
// in the directory's own dumpster.
TEST_F(DirectoryCareTest, RepairRelinksOnlyToTheSameContent) {
    // The library itself lives below a folder called dumpster: that is no dumpster of the directory.
    const auto root = media.path() / "dumpster" / "pics";
    auto id = add_directory(root);
    write(root / "stays.jpg", "stays");
    write(root / "moved.jpg", "moved content");
    write(root / "swapped.jpg", "original");
    write(root / "twice.jpg", "twice");
    write(root / "dumpster" / "thrown.jpg", "thrown");
    // The records are made while the files are still in place and hold their first content. Repair
    // later compares that content with what it finds elsewhere under the same name.
    record(id, root / "stays.jpg");
    record(id, root / "moved.jpg");
    record(id, root / "swapped.jpg");
    record(id, root / "twice.jpg");
    record(id, root / "dumpster" / "thrown.jpg");
    fs::create_directories(root / "2024");
    fs::create_directories(root / "t1");
    fs::rename(root / "moved.jpg", root / "2024" / "moved.jpg");
    fs::remove(root / "swapped.jpg");
    write(root / "other" / "swapped.jpg", "a different picture");
    fs::rename(root / "twice.jpg", root / "t1" / "twice.jpg");
    write(root / "t2" / "twice.jpg", "twice");

    // Removed is 3: swapped.jpg because the file of that name has other content, twice.jpg because
    // nothing tells which of two copies is the right one, and thrown.jpg because the dumpster does
    // not count as part of the directory. Five pictures lie outside the dumpster, so
    // files_on_disk, at 3, is not a plain count of files.
    auto repaired = send("POST", fmt::format("/api/directories/{}/repair", id));
    ASSERT_EQ(repaired.status, 200u) << repaired.text;
    EXPECT_EQ(repaired.body, json({{"directory_id", id}, {"files_on_disk", 3}, {"removed", 3}, {"repaired", 1},
                                   {"valid", 1}}));
    // The moved picture keeps its record and only the path in it changes, so it still comes second
    // by id.
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files ORDER BY id"),
              (std::vector<std::string>{(root / "stays.jpg").string(), (root / "2024" / "moved.jpg").string()}));
    // Dropping the record of a thrown-away picture leaves the picture itself in the dumpster.
    EXPECT_TRUE(fs::exists(root / "dumpster" / "thrown.jpg"));
    EXPECT_EQ(send("POST", "/api/directories/99/repair").body, detail("Directory not found"));

    // Both remaining records are valid after the first repair, hence 2 OK and nothing fixed.
    // Unlike the message of a bulk verification, this one leaves the failed 99 out of its count of
    // directories.
    auto bulk = send("POST", "/api/directories/bulk-repair", json{{"directory_ids", {id, 99}}}).body;
    EXPECT_EQ(bulk["message"], "Repaired 1 directories: 2 OK, 0 fixed, 0 removed, 0 orphan thumbnails cleaned");
}

// A thumbnail is named after the hash of its picture, so a file is an orphan only if it has such a
// name, no record holds that hash, and it is not fresh. The files here each miss at least one of
// these, except 0123456789abcdef.webp.
TEST_F(DirectoryCareTest, BulkRepairCleansOnlyOrphanThumbnails) {
    auto id = add_directory(media.path() / "pics");
    write(media.path() / "pics" / "a.jpg", "a");
    record(id, media.path() / "pics" / "a.jpg");
    const auto thumbs = server.data_dir() / "thumbnails";
    // Built from the picture's real hash, so this thumbnail carries the name that the record made
    // above stands for.
    const auto known = services::fast_file_hash(media.path() / "pics" / "a.jpg").value() + ".webp";
    write(thumbs / known, "w");
    write(thumbs / "0123456789abcdef.webp", "orphan");
    write(thumbs / "notes.txt", "keep");
    // An adjustment's temporary thumbnail and one an import has just written, its record not yet
    // committed, are not orphans.
    write(thumbs / ".thumbnail-1.tmp.webp", "being written");
    write(thumbs / "fedcba9876543210.webp", "new");
    // The temporary file is made old as well, so it can only be spared for its name. The one
    // beginning with fedcba stays new and can only be spared for its age.
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(thumbs / "0123456789abcdef.webp", hour_ago);
    fs::last_write_time(thumbs / ".thumbnail-1.tmp.webp", hour_ago);
    auto bulk = send("POST", "/api/directories/bulk-repair", json{{"directory_ids", {id}}}).body;
    EXPECT_EQ(bulk["totals"]["orphan_thumbnails"], 1);
    EXPECT_TRUE(fs::exists(thumbs / known));
    EXPECT_TRUE(fs::exists(thumbs / "notes.txt"));
    EXPECT_TRUE(fs::exists(thumbs / ".thumbnail-1.tmp.webp"));
    EXPECT_TRUE(fs::exists(thumbs / "fedcba9876543210.webp"));
    EXPECT_FALSE(fs::exists(thumbs / "0123456789abcdef.webp"));
}

// The old folder is matched as a whole path component and exactly: its own files move along, while
// folders with a similar name beside it stay as they are.
TEST_F(DirectoryCareTest, PathChangeRewritesExactlyTheOldFolder) {
    const auto data = media.path() / "data";
    auto id = add_directory(data / "fotos");
    // Only the first two paths lie below "fotos". The others differ from it in case, in one
    // character, or by a longer name with the same beginning. None of these files exists on disk,
    // so each record is given a made-up hash of its own.
    for (auto p : {"fotos/a.jpg", "fotos/2020/zoë b.jpg", "FOTOS/x.jpg", "f_tos/x.jpg", "fotos2/y.jpg"})
        record(id, data / p, fmt::format("h-{}", p));
    fs::create_directories(media.path() / "new home");
    fs::create_directory_symlink(media.path() / "new home", media.path() / "link");
    // The new path is sent as a symbolic link with a trailing slash. The answer and the records
    // must hold the resolved folder, otherwise the same folder could be stored under two
    // spellings.
    auto moved = send("PATCH", fmt::format("/api/directories/{}/path", id), json{{"new_path", (media.path() / "link").string() + "/"}});
    ASSERT_EQ(moved.status, 200u) << moved.text;
    const auto target = fs::canonical(media.path() / "new home").string();
    EXPECT_EQ(moved.body, json({{"directory_id", id}, {"files_updated", 2}, {"message", "Path updated, 2 file references updated"},
                                {"new_path", target}, {"old_path", fs::canonical(data / "fotos").string()}}));
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files ORDER BY id"),
              (std::vector<std::string>{target + "/a.jpg", target + "/2020/zoë b.jpg", (data / "FOTOS/x.jpg").string(),
                                        (data / "f_tos/x.jpg").string(), (data / "fotos2/y.jpg").string()}));
    // The directory's row in the main database has to change together with the file records, and
    // to the same resolved path.
    EXPECT_EQ(main_db()->query_int64(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE path = '{}'", target)).value(), 1);

    auto other = add_directory(media.path() / "other");
    write(media.path() / "file.txt", "x");
    const std::string missing = (media.path() / "missing").string(), file = (media.path() / "file.txt").string();
    struct Case {
        std::int64_t id;
        std::string new_path;
        json body;
    };
    // These cases fix the order of the checks. Id 99 with a missing folder gets the message about
    // the folder, so the path is checked before the row. Id 99 with a folder already taken gets
    // "Directory not found", so the row is checked before the clash. Sending a directory its
    // present path is no clash with itself but succeeds with 0 files updated.
    const Case cases[] = {
        {99, missing, detail("New path does not exist: " + missing)},
        {id, file, detail("New path is not a directory: " + file)},
        {other, target, detail("Another directory already uses this path")},
        {id, target, {{"directory_id", id}, {"files_updated", 0}, {"message", "Path unchanged"}, {"new_path", target},
                      {"old_path", target}}},
        {99, target, detail("Directory not found")},
    };
    for (auto& c : cases)
        EXPECT_EQ(send("PATCH", fmt::format("/api/directories/{}/path", c.id), json{{"new_path", c.new_path}}).body, c.body)
            << c.new_path;
}

// Deleting one directory reaches into several places: its row, its own database, the thumbnails,
// the tag counts and the task queue. A second directory that shares one picture with it shows
// where the deletion has to stop.
TEST_F(DirectoryCareTest, DeletionRemovesRowsDatabaseTasksAndUnsharedThumbnails) {
    auto a = add_directory(media.path() / "a");
    auto b = add_directory(media.path() / "b");
    // The hash of twos is recorded in both directories, so its thumbnail is still needed after a
    // is gone; the hash of ones belongs to a alone.
    record(a, media.path() / "a" / "1.jpg", "1111111111111111");
    record(a, media.path() / "a" / "2.jpg", "2222222222222222");
    record(b, media.path() / "b" / "2.jpg", "2222222222222222");
    const auto thumbs = server.data_dir() / "thumbnails";
    write(thumbs / "1111111111111111.webp", "w");
    write(thumbs / "2222222222222222.webp", "w");
    // The count starts at 1 although two images of the directory get the tag below. Taking 2 from
    // 1 would give -1, and the test expects 0 after the deletion.
    ASSERT_TRUE(main_db()->exec("INSERT INTO tags (id, name, post_count) VALUES (7, 'sky', 1)"));
    ASSERT_TRUE(directory_db(a)->exec("INSERT INTO image_tags (image_id, tag_id) VALUES (1, 7), (2, 7)"));
    // Doubled braces come out of fmt as single ones, so the payloads are plain JSON. The third
    // holds the id as a string, which must not be taken for the number.
    ASSERT_TRUE(main_db()->exec(fmt::format(
        "INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', '{{\"directory_id\":{0}}}', 'pending'), "
        "('tag', '{{\"directory_id\":{1}}}', 'pending'), ('tag', '{{\"directory_id\":\"{0}\"}}', 'pending')", a, b)));
    write(media.path() / "a" / "1.jpg", "media stays");

    // The flag is read strictly: "True" is refused with a 400 and nothing is deleted, as the next
    // request still finds both images.
    EXPECT_EQ(send("DELETE", fmt::format("/api/directories/{}?keep_images=True", a)).status, 400u);
    EXPECT_EQ(send("DELETE", fmt::format("/api/directories/{}", a)).body,
              json({{"deleted", 1}, {"image_count", 2}, {"images_removed", true}}));
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM watch_directories").value(), 1);
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / fmt::format("{}.db", a)));
    EXPECT_FALSE(fs::exists(thumbs / "1111111111111111.webp"));
    EXPECT_TRUE(fs::exists(thumbs / "2222222222222222.webp"));  // directory b still shows it
    // Media files are left alone. Here images_removed speaks of records and thumbnails, not of the
    // pictures in the watched folder.
    EXPECT_TRUE(fs::exists(media.path() / "a" / "1.jpg"));
    EXPECT_EQ(main_db()->query_int64("SELECT post_count FROM tags WHERE id = 7").value(), 0);
    // Its tag task and its first scan are cancelled; b's and the one naming "a" as text wait on.
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM task_queue WHERE status = 'cancelled'").value(), 2);
    // Five tasks in all: the three inserted above and one first scan queued when each directory
    // was added. Two belong to a and are cancelled, so three are left waiting.
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'").value(), 3);

    // Ids without a row open and create nothing.
    EXPECT_EQ(send("POST", "/api/directories/bulk-delete", json{{"directory_ids", {55, 55}}, {"keep_images", true}}).body,
              json({{"deleted", 2}, {"image_count", 0}, {"images_removed", false}}));
    // The bulk form counts ids, not rows: 55 named twice gives deleted 2 although there is no such
    // directory. What matters is that looking for it leaves no database file behind.
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "55.db"));
    // One id named alone is not found when it has no row.
    auto missing = send("DELETE", "/api/directories/99");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, detail("Directory not found"));
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "99.db"));
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM watch_directories").value(), 1);
    // As with bulk verification, an empty list is answered before the library is looked up. With
    // an id in the list the unknown library "x" is an error, and b is not touched.
    EXPECT_EQ(send("POST", "/api/directories/bulk-delete", json{{"directory_ids", json::array()}, {"library_id", "x"}}).body,
              json({{"deleted", 0}, {"image_count", 0}, {"images_removed", false}}));
    EXPECT_EQ(send("POST", "/api/directories/bulk-delete", json{{"directory_ids", {b}}, {"library_id", "x"}}).body,
              detail("Library 'x' not found or not mounted"));
}

// A directory removed while its completion task waits and another of its tasks runs: both end
// with it, and the one that was already running finds it removed instead of making its database
// again.
TEST_F(DirectoryCareTest, DeletionEndsTheDirectorysTasksAndNoTaskMakesItsDatabaseAgain) {
    auto a = add_directory(media.path() / "arriving");
    record(a, media.path() / "arriving" / "1.jpg", "1111111111111111");
    // The one payload serves both queue rows and the direct call of run_task further down, so the
    // task that is run is the same as the one recorded as running.
    const json payload{{"directory_id", a}, {"library_id", library().uuid}};
    ASSERT_TRUE(main_db()->exec(fmt::format(
        "INSERT INTO task_queue (task_type, payload, status) VALUES ('complete_directory_imports', '{0}', 'pending'), "
        "('complete_directory_imports', '{0}', 'processing')",
        payload.dump())));
    // The row marked processing is inserted last and so has the highest id. The token has to be
    // registered under exactly that id for the deletion to find it.
    const auto running = main_db()->query_int64("SELECT MAX(id) FROM task_queue").value();
    auto context = state::task_queue_context(server.state());
    services::task_queue::CancelToken token;
    context.handle->cancel_tokens.insert(running, token);

    // Deletion has to end both kinds of task: the waiting one by its row alone, the running one by
    // its row and by the token its worker looks at.
    ASSERT_EQ(send("DELETE", fmt::format("/api/directories/{}", a)).status, 200u);
    EXPECT_EQ(
        main_db()->query_int64("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')").value(), 0);
    EXPECT_TRUE(token.is_cancelled());
    const auto database = server.data_dir() / "directories" / fmt::format("{}.db", a);
    // The file must be gone before the task runs; only then does its absence at the end show that
    // the task did not make it again.
    ASSERT_FALSE(fs::exists(database));

    // The task a worker had already claimed runs on, and so does any that gets to it later.
    asio::io_context io;
    // The task is driven on an io_context of its own. io.run() returns once the coroutine has
    // finished, so the future is ready when get() is called and does not block.
    auto ran = asio::co_spawn(io, services::task_queue::run_task(context, "complete_directory_imports", payload, token),
                              asio::use_future);
    io.run();
    // Finding its directory removed is a normal end for the task, not an error.
    EXPECT_TRUE(ran.get().has_value());
    // Asking the pool for the removed id must fail and not open a new database. The file is
    // checked after this call so that the check covers the pool as well as the task.
    EXPECT_FALSE(library().directory_dbs.get(a).has_value());
    EXPECT_FALSE(fs::exists(database));
}

// The caller's address decides, not the account: a signed-in user on another machine of the
// network is refused, while the same request from the default caller goes through.
TEST(DirectoryHostPaths, FoldersAreChosenOnlyFromTheHostMachine) {
    testing::ApiHarness harness;
    testing::TempDir folder("mirrowdale-lan-dir");
    const auto user = harness.add_user("anna", "secret-pass-1", "local_network", true);
    const auto token = harness.token_for({user, "anna", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
    const json refused = detail("Choosing folders on this computer is only allowed from this computer");
    auto add = harness.send_json("POST", "/api/directories", {{"path", folder.path().string()}}, "192.168.1.20", token);
    EXPECT_EQ(add.status, 403u);
    EXPECT_EQ(testing::body_json(add), refused);
    // The same folder is accepted here, so the refusal above was not about the folder. The request
    // must succeed because the next one names directory 1.
    auto added = harness.send_json("POST", "/api/directories", {{"path", folder.path().string()}});
    ASSERT_EQ(added.status, 200u) << testing::body_text(added);
    // The path change is a second way to choose a folder on the host and is refused with the same
    // words.
    auto move = harness.send_json("PATCH", "/api/directories/1/path", {{"new_path", "/tmp"}}, "192.168.1.20", token);
    EXPECT_EQ(move.status, 403u);
    EXPECT_EQ(testing::body_json(move), refused);
}

// Reads of a directory's records or of the directory rows that fail part-way: each is answered as
// the database error it is, and nothing is changed on the strength of the rows read before it.  A
// table is made to fail at one row by putting a view of the same name over it whose column reads
// as malformed JSON there.

const json kMalformed = detail("Database error: malformed JSON");

// Renames `table` and puts a view of its name over it that reads `column` as malformed JSON in
// the rows where `condition` holds.
void break_column(db::Connection& c, const std::string& table, const std::string& column,
                  const std::string& condition) {
    // Builds the view's column list. With column file_hash and condition "id = 2" the entry
    // becomes CASE WHEN id = 2 THEN json('x') ELSE file_hash END AS file_hash. SQLite evaluates
    // json('x') only when it reaches that row, so preparing the statement and reading row 1
    // succeed and the error comes in the middle of the read.
    std::string columns;
    {
        auto info = c.prepare(fmt::format("PRAGMA table_info({})", table)).value();
        while (info.step().value()) {
            const auto name = info.column_string(1);
            if (!columns.empty()) columns += ", ";
            columns += name == column
                           ? fmt::format("CASE WHEN {} THEN json('x') ELSE {} END AS {}", condition, name, name)
                           : name;
        }
    }
    // The table has to give up its name before the view can take it. Dropping the view and
    // renaming stored_ back undoes this, and must come before another call for the same table.
    ASSERT_TRUE(c.exec(fmt::format("ALTER TABLE {0} RENAME TO stored_{0}", table)));
    ASSERT_TRUE(c.exec(fmt::format("CREATE VIEW {0} AS SELECT {1} FROM stored_{0}", table, columns)));
}

// Common ground for the failing reads: a directory in perfect order, so that an error in a test
// can only come from the column it breaks. With three rows and the fault at the second, there is a
// row read before the failure and one never reached.
class FailingReads : public DirectoryCareTest {
protected:
    // A directory of three pictures that are where their records say, their thumbnails an hour old.
    std::int64_t three_pictures(const std::string& folder) {
        const auto root = media.path() / folder;
        auto id = add_directory(root);
        // The age matters for the orphan clean-up, which spares new thumbnails. Fresh ones would
        // survive there for the wrong reason.
        const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (int i = 1; i <= 3; ++i) {
            const auto file = root / fmt::format("{}.jpg", i);
            // The text names both the number and the folder, so all hashes differ, also between
            // two directories made in one test. Otherwise they would share thumbnails, and one
            // directory could keep the other's alive.
            write(file, fmt::format("picture {} of {}", i, folder));
            record(id, file);
            const auto thumb = thumbnail(file);
            write(thumb, "w");
            fs::last_write_time(thumb, hour_ago);
        }
        return id;
    }
    // The name comes from the content, so the picture must exist at the path given when this is
    // called; where it lies makes no difference to the result.
    fs::path thumbnail(const fs::path& file) {
        return server.data_dir() / "thumbnails" / (services::fast_file_hash(file).value() + ".webp");
    }
};

TEST_F(FailingReads, RepairAnswersTheErrorAndChangesNoRecord) {
    const auto root = media.path() / "pics";
    auto id = three_pictures("pics");
    // The second picture moved below the tree: finding it again reads its image's hash.
    fs::create_directories(root / "2024");
    fs::rename(root / "2.jpg", root / "2024" / "2.jpg");
    // The old path of the second picture is expected, although its file now lies in 2024: a repair
    // that fails must not have relinked it already.
    const std::vector<std::string> recorded{(root / "1.jpg").string(), (root / "2.jpg").string(),
                                            (root / "3.jpg").string()};
    struct Case {
        std::string table, column;
    };
    // The two tables fail at different moments: original_path while the records are listed,
    // file_hash when the content of a found file is compared with its image.
    for (const Case& c : {Case{"image_files", "original_path"}, Case{"images", "file_hash"}}) {
        SCOPED_TRACE(c.table);
        break_column(*directory_db(id), c.table, c.column, "id = 2");
        EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/repair", id)).body, kMalformed);
        // The real table has to be back before the records are compared, since reading
        // original_path through the view would fail in the test itself.
        ASSERT_TRUE(
            directory_db(id)->exec(fmt::format("DROP VIEW {0}; ALTER TABLE stored_{0} RENAME TO {0}", c.table)));
        EXPECT_EQ(rows(id, "SELECT original_path FROM image_files ORDER BY id"), recorded);
    }
    // With both tables whole again the same repair succeeds and relinks the moved picture, so
    // nothing but the failed read had stopped it.
    auto repaired = send("POST", fmt::format("/api/directories/{}/repair", id));
    EXPECT_EQ(repaired.body["repaired"], 1) << repaired.text;
}

// The orphan clean-up of a bulk repair takes every thumbnail no database names for an orphan: a
// database whose hashes cannot all be read stops it.
TEST_F(FailingReads, OrphanCleanUpStopsAtADatabaseItCannotReadWhole) {
    // Only the other directory is named in the request. Thumbnails are shared by all directories,
    // so the hashes of the one not named must still be known before any file can be called an
    // orphan.
    auto broken = three_pictures("broken");
    auto other = three_pictures("other");
    const auto orphan = server.data_dir() / "thumbnails" / "0123456789abcdef.webp";
    write(orphan, "orphan");
    fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(1));
    break_column(*directory_db(broken), "images", "file_hash", "id = 2");

    // The repair itself succeeds and is answered with 200; just the clean-up is left out, with 0
    // orphans.
    auto bulk = send("POST", "/api/directories/bulk-repair", json{{"directory_ids", {other}}});
    ASSERT_EQ(bulk.status, 200u) << bulk.text;
    EXPECT_EQ(bulk.body["totals"]["orphan_thumbnails"], 0);
    // Taking only the hashes read before the error would make orphans of this directory's later
    // thumbnails. Even the true orphan stays, because it cannot be told apart from them.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(thumbnail(media.path() / "broken" / fmt::format("{}.jpg", i))));
    EXPECT_TRUE(fs::exists(orphan));
}

// The hashes are needed to find the thumbnails to remove. As they cannot all be read, the row, the
// tag count of 3, the database and the thumbnails must all be as before.
TEST_F(FailingReads, DeletionAnswersTheErrorAndRemovesNothing) {
    auto id = three_pictures("pics");
    ASSERT_TRUE(main_db()->exec("INSERT INTO tags (id, name, post_count) VALUES (7, 'sky', 3)"));
    ASSERT_TRUE(directory_db(id)->exec("INSERT INTO image_tags (image_id, tag_id) VALUES (1, 7), (2, 7), (3, 7)"));
    break_column(*directory_db(id), "images", "file_hash", "id = 2");

    EXPECT_EQ(send("DELETE", fmt::format("/api/directories/{}", id)).body, kMalformed);
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM watch_directories").value(), 1);
    EXPECT_EQ(main_db()->query_int64("SELECT post_count FROM tags WHERE id = 7").value(), 3);
    EXPECT_TRUE(fs::exists(server.data_dir() / "directories" / fmt::format("{}.db", id)));
    EXPECT_TRUE(fs::exists(thumbnail(media.path() / "pics" / "1.jpg")));
}

// The hashes are read before the first file is moved, so a failure at the second row leaves no
// dumpster folder and all three pictures in place.
TEST_F(FailingReads, PruneAnswersTheErrorAndMovesNoFile) {
    const auto root = media.path() / "pics";
    auto id = three_pictures("pics");
    break_column(*directory_db(id), "images", "file_hash", "id = 2");

    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/prune", id), json::object()).body, kMalformed);
    EXPECT_FALSE(fs::exists(root / "dumpster"));
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(root / fmt::format("{}.jpg", i)));
    // Only file_hash of images is broken; image_files is still the real table and can be read
    // here.
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files").size(), 3u);
}

// The files are in the dumpster by the time their records are dropped: a failure to drop them is
// still an error, and it leaves every record as it was.
TEST_F(FailingReads, PruneThatCannotDropTheRecordsSaysSo) {
    const auto root = media.path() / "pics";
    auto id = three_pictures("pics");
    // The trigger lets images 1 and 2 go and refuses the third. All three records being there
    // afterwards shows that the first two deletions were rolled back.
    ASSERT_TRUE(directory_db(id)->exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON images WHEN OLD.id = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/prune", id), json::object()).body,
              detail("Database error: refused"));
    // The files have been moved and stay in the dumpster, so the records now name paths that are
    // empty. The error in the answer is what tells the caller.
    EXPECT_TRUE(fs::exists(root / "dumpster" / "3.jpg"));
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files").size(), 3u);
    // The thumbnail is looked up through the moved file, whose unchanged content gives the same
    // name. It must outlive the failure because its record does.
    EXPECT_TRUE(fs::exists(thumbnail(root / "dumpster" / "1.jpg")));
}

TEST_F(FailingReads, ReextractionQueuesNothingForPartOfTheFiles) {
    auto id = three_pictures("pics");
    // The first row is read without trouble, so queueing while reading would leave one task
    // behind. The count of 0 shows that the whole list is read first.
    break_column(*directory_db(id), "image_files", "original_path", "id = 2");
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/reextract-metadata", id)).body, kMalformed);
    EXPECT_EQ(main_db()->query_int64("SELECT COUNT(*) FROM task_queue WHERE task_type = 'extract_metadata'").value(),
              0);
}

// The rows of library.db: the directory list, the parent folders and the paths dedup compares.
TEST_F(FailingReads, DirectoryListParentListAndDedupAnswerTheError) {
    // The rows are written directly and their folders do not exist, as these routes are tested
    // only on what the rows say. Two share a parent and the third has none.
    ASSERT_TRUE(main_db()->exec(
        "INSERT INTO watch_directories (id, path, parent_path) VALUES (1, '/nowhere/p/a', '/nowhere/p'), "
        "(2, '/nowhere/p/b', '/nowhere/p'), (3, '/nowhere/q', NULL)"));
    break_column(*main_db(), "watch_directories", "parent_path", "id = 2");
    EXPECT_EQ(send("GET", "/api/directories/parents").body, kMalformed);
    ASSERT_TRUE(main_db()->exec(
        "DROP VIEW watch_directories; ALTER TABLE stored_watch_directories RENAME TO watch_directories"));
    // One parent is listed: the folder shared by the first two rows appears once, and the row with
    // a NULL parent adds nothing.
    EXPECT_EQ(send("GET", "/api/directories/parents").body["parents"].size(), 1u);

    // Now the path column fails. Both the list and dedup read it, and dedup must not compare or
    // merge on part of the rows.
    break_column(*main_db(), "watch_directories", "path", "id = 2");
    EXPECT_EQ(send("GET", "/api/directories").body, kMalformed);
    EXPECT_EQ(send("POST", "/api/directories/dedup").body, kMalformed);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
