// Turned videos recorded the old way (their stored size, not the size they are shown at) get the
// shown size: on a library written that way by hand, with real clips and the real ffprobe, and
// through the test server's own start on a library it imported and that was then set back.

#include "services/media/displayed_sizes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "services/media_fixtures.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using mirrowdale::testing::TempDir;
using Size = std::pair<std::int64_t, std::int64_t>;

// A 320x240 clip, and the same stored on its side with a quarter turn to show, as a phone records
// upright video.
void make_clips(const fs::path& flat, const fs::path& upright) {
    // ASSERT_ macros return from the function they stand in, which has to return void, so the
    // clips are written to paths the caller chose instead of being returned.
    ASSERT_TRUE(fixtures::make_clip(flat, 320, 240, 1.0));
    // The stream is copied, not encoded again, so the coded frames stay 320x240 and just the turn
    // is added. A reader that ignores the turn sees 320x240; one that applies it sees 240x320.
    const auto turn =
        fmt::format("ffmpeg -nostdin -v error -y -i '{}' -c copy -metadata:s:v:0 rotate=270 '{}' </dev/null",
                    flat.string(), upright.string());
    ASSERT_EQ(std::system(turn.c_str()), 0) << turn;
}

// One video or picture as the library records it, spread by insert over an images row and its
// image_files row. The defaults describe a file that is present, so most rows need just a size and
// a path, and an absent one overrides the status.
struct Row {
    std::int64_t width, height;
    std::string path;
    int file_exists = 1;
    std::string status = "available";
};

std::int64_t insert(db::Connection& connection, const Row& row) {
    // The counter is shared by every call in the process, so each row gets a file_hash of its own
    // (hash1, hash2 and so on), whichever database it goes into.
    static int hashes = 0;
    EXPECT_TRUE(db::execute_bound(
        connection, "INSERT INTO images (filename, file_hash, width, height) VALUES (?1, ?2, ?3, ?4)",
        fs::path(row.path).filename().string(), fmt::format("hash{}", ++hashes), row.width, row.height));
    // Read before the second insert, which would replace it with the id of the image_files row.
    // This id is what links the two rows and what size_of looks up later.
    const auto id = connection.last_insert_rowid();
    EXPECT_TRUE(db::execute_bound(connection,
                                  "INSERT INTO image_files (image_id, original_path, file_exists, file_status) "
                                  "VALUES (?1, ?2, ?3, ?4)",
                                  id, row.path, row.file_exists, row.status));
    return id;
}

// Reads back the recorded size. The query result has two layers, and both must hold before the
// pair is used; otherwise the expectation fails here and 0x0 is returned, which matches no size
// these tests expect, so the caller's check fails as well without reading an empty result.
Size size_of(db::Connection& connection, std::int64_t id) {
    auto size = db::query_one(
        connection, "SELECT width, height FROM images WHERE id = ?1",
        [](db::Statement& s) {
            return std::pair{s.column_int64(0), s.column_int64(1)};
        },
        id);
    EXPECT_TRUE(size && *size);
    return size && *size ? **size : Size{0, 0};
}

TEST(DisplayedSizes, ATurnedVideoStillHoldingItsStoredSizeGetsTheShownOneOnce) {
    TempDir media("mirrowdale-media"), root("mirrowdale-library");
    const auto flat = media / "flat.mp4", upright = media / "upright.mp4", picture = media / "photo.jpg";
    make_clips(flat, upright);
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 '{}' "
                                      "</dev/null",
                                      picture.string())
                              .c_str()),
              0);
    auto library = db::open_library(root.path(), "Local Library");
    ASSERT_TRUE(library) << library.error();
    auto pool = db::get_directory_db(library->directory_dbs, 1);
    ASSERT_TRUE(pool) << pool.error();
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    // As the library recorded them before: every video at its stored size.
    const auto old_upright = insert(**connection, {320, 240, upright.string()});
    // Stored and shown size agree here, so this video is probed but must not be counted as turned.
    const auto old_flat = insert(**connection, {320, 240, flat.string()});
    // This row already holds the shown size of a turned clip. Swapping width and height on sight
    // of a turn would spoil it, so it proves that the new size comes from the probe and not from
    // the row. Its file is copied in afterwards, which is early enough because nothing looks for
    // it until the backfill runs.
    const auto new_upright = insert(**connection, {240, 320, upright.string() + ".copy.mp4"});
    ASSERT_NO_THROW(fs::copy_file(upright, upright.string() + ".copy.mp4"));
    const auto photo = insert(**connection, {64, 48, picture.string()});

    std::vector<fs::path> probed;
    // Wraps the real probe, so sizes still come from ffprobe while the test learns which files
    // were asked about.
    const VideoProbe probe = [&](const fs::path& path) {
        probed.push_back(path);
        return probe_shown_size(path);
    };
    auto done = backfill_displayed_sizes(*pool, probe);
    ASSERT_TRUE(done) << done.error();
    // The upright clip, the flat one and the copy are probed; the photo is not. Of those three,
    // just old_upright has a row that differs from its shown size, hence one turned.
    EXPECT_EQ(done->probed, 3u);
    EXPECT_EQ(done->turned, 1u);
    EXPECT_TRUE(done->marked);
    EXPECT_EQ(size_of(**connection, old_upright), Size(240, 320));
    EXPECT_EQ(size_of(**connection, old_flat), Size(320, 240));
    EXPECT_EQ(size_of(**connection, new_upright), Size(240, 320));
    EXPECT_EQ(size_of(**connection, photo), Size(64, 48));
    // The database's user_version holds the mark. A failed query gives -1, which cannot pass for
    // an unmarked 0.
    EXPECT_EQ((*connection)->query_int64("PRAGMA user_version").value_or(-1), kDisplayedSizesRecorded);

    // Marked: a later start probes nothing, whatever a row holds.
    ASSERT_TRUE(
        db::execute_bound(**connection, "UPDATE images SET width = 320, height = 240 WHERE id = ?1", old_upright));
    // The row was just put back to its stored size, so a second pass that did probe would have
    // something to correct. An empty list therefore shows that the mark stopped it, not a lack of
    // work.
    probed.clear();
    done = backfill_displayed_sizes(*pool, probe);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(done->marked);
}

// A file that is not there is never probed. One recorded on a drive that is away leaves its
// database to be looked at again; one that is simply gone does not.
TEST(DisplayedSizes, AVideoWhoseFileIsNotThereIsNotProbedAndOnlyADriveAwayIsWaitedFor) {
    TempDir media("mirrowdale-media"), root("mirrowdale-library");
    const auto flat = media / "flat.mp4", upright = media / "upright.mp4";
    make_clips(flat, upright);
    auto library = db::open_library(root.path(), "Local Library");
    ASSERT_TRUE(library) << library.error();
    std::vector<std::string> probed;
    const VideoProbe probe = [&](const fs::path& path) {
        probed.push_back(path.string());
        return probe_shown_size(path);
    };
    // A row whose file cannot be found, and whether the database may still be marked as done after
    // meeting it.
    struct Case {
        const char* name;
        Row absent;
        bool marked;
    };
    // The first row carries the drive_offline status while its file_exists is still 1. The second
    // keeps the default available status, but its file was never created in a folder that is
    // there.
    const Case cases[] = {{"drive away", {320, 240, "/media/usb/clip.mp4", 1, "drive_offline"}, false},
                          {"gone", {320, 240, (media / "gone.mp4").string()}, true}};
    // Each case opens a directory database of its own, 1 and then 2, so the mark left by one
    // cannot decide the other.
    std::int64_t directory = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = db::get_directory_db(library->directory_dbs, ++directory);
        ASSERT_TRUE(pool) << pool.error();
        auto connection = pool->get();
        ASSERT_TRUE(connection);
        const auto there = media / fmt::format("upright{}.mp4", directory);
        const auto turned = insert(**connection, {320, 240, there.string()});
        ASSERT_NO_THROW(fs::copy_file(upright, there));
        insert(**connection, c.absent);
        probed.clear();
        auto done = backfill_displayed_sizes(*pool, probe);
        ASSERT_TRUE(done) << done.error();
        // Comparing the whole list shows both that the present file was probed exactly once and
        // that the absent path never reached the probe.
        EXPECT_EQ(probed, std::vector<std::string>{there.string()});
        EXPECT_EQ(done->absent, 1u);
        EXPECT_EQ(done->turned, 1u);
        EXPECT_EQ(done->marked, c.marked);
        // Even when the database stays at 0 to be looked at again, the video that was present has
        // been corrected in the same pass, as the size check below confirms.
        EXPECT_EQ((*connection)->query_int64("PRAGMA user_version").value_or(-1),
                  c.marked ? kDisplayedSizesRecorded : 0);
        EXPECT_EQ(size_of(**connection, turned), Size(240, 320));
    }
}

// Across a library: a directory whose drive is unplugged is passed by whole, and stays unmarked
// for the start that finds it back, while an online one is done once.
TEST(DisplayedSizes, ADirectoryOnADriveThatIsAwayIsPassedByWithoutAProbe) {
    TempDir media("mirrowdale-media"), root("mirrowdale-library"), drive("mirrowdale-drive");
    make_clips(media / "flat.mp4", media / "upright.mp4");
    ASSERT_NO_THROW(fs::copy_file(media / "upright.mp4", drive / "upright.mp4"));
    auto library = db::open_library(root.path(), "Local Library");
    ASSERT_TRUE(library) << library.error();
    // The ids start at 0 and are filled in by the loop, since each one is known only after its
    // watch_directories row is inserted.
    std::vector<std::pair<std::int64_t, fs::path>> roots = {{0, media.path()}, {0, drive.path()}};
    for (auto& [id, path] : roots) {
        auto connection = library->pool.get();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(db::execute_bound(**connection, "INSERT INTO watch_directories (path) VALUES (?1)", path.string()));
        // The row id names the directory's own database, so it must be taken from this connection
        // right after the insert.
        id = (*connection)->last_insert_rowid();
        auto pool = db::get_directory_db(library->directory_dbs, id);
        ASSERT_TRUE(pool) << pool.error();
        auto directory = pool->get();
        ASSERT_TRUE(directory);
        insert(**directory, {320, 240, (path / "upright.mp4").string()});
    }
    // The drive is unplugged: its folder goes with it.
    ASSERT_NO_THROW(fs::rename(drive.path(), drive.path().string() + ".away"));
    std::vector<fs::path> probed;
    const VideoProbe probe = [&](const fs::path& path) {
        probed.push_back(path);
        return probe_shown_size(path);
    };
    // Gives -1 when the database cannot be opened or read, so a failure is told apart from 0, the
    // unmarked state expected of the unplugged drive.
    auto version_of = [&](std::int64_t id) -> std::int64_t {
        auto pool = db::get_directory_db(library->directory_dbs, id);
        if (!pool) return -1;
        auto connection = pool->get();
        if (!connection) return -1;
        return (*connection)->query_int64("PRAGMA user_version").value_or(-1);
    };
    // Two starts with the drive away: the first probes the online clip and marks its directory,
    // the second probes nothing. The drive's directory stays at 0 through both.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        probed.clear();
        backfill_library_displayed_sizes(*library, probe);
        EXPECT_EQ(probed, start == 0 ? std::vector<fs::path>{media / "upright.mp4"} : std::vector<fs::path>{});
        EXPECT_EQ(version_of(roots[0].first), kDisplayedSizesRecorded);
        EXPECT_EQ(version_of(roots[1].first), 0);
    }
    ASSERT_NO_THROW(fs::rename(drive.path().string() + ".away", drive.path()));
    // With the folder back, the next pass probes the drive's clip alone, because the other
    // directory is already marked.
    probed.clear();
    backfill_library_displayed_sizes(*library, probe);
    EXPECT_EQ(probed, std::vector<fs::path>{drive / "upright.mp4"});
    EXPECT_EQ(version_of(roots[1].first), kDisplayedSizesRecorded);
}

// The test server's own start: a library it imported, set back to the old way while it was down,
// gets the shown size after the next start, while it answers requests.
TEST(DisplayedSizes, TheStartOfTheServerRecordsTheShownSizeOfALibraryWrittenTheOldWay) {
    TempDir media("mirrowdale-media"), data("mirrowdale-data");
    make_clips(media / "flat.mp4", media / "upright.mp4");
    const fs::path directory_db = data.path() / "directories" / "1.db";
    // An answer other than 200 gives an empty map, and images without numeric sizes are left out.
    // Two entries therefore mean that both clips are imported and measured, which is what the
    // polling below waits for.
    auto listed_sizes = [](std::uint16_t port) {
        std::map<std::string, std::pair<int, int>> sizes;
        auto reply = testing::http_get(port, "/api/images?per_page=10");
        if (reply.status != 200) return sizes;
        const auto answer = nlohmann::json::parse(reply.body);
        for (const auto& image : answer["images"])
            if (image["width"].is_number() && image["height"].is_number())
                sizes[image["original_filename"]] = {image["width"], image["height"]};
        return sizes;
    };
    // Polls up to 600 times with 100 ms between tries, so about a minute plus the time the checks
    // themselves take.
    auto eventually = [](auto done) {
        for (int i = 0; i < 600; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    {
        testing::ServerProcess first(data.path());
        auto added = testing::http_call(
            first.port(), testing::make_call("POST", "/api/directories", {{"content-type", "application/json"}},
                                             nlohmann::json{{"path", media.path().string()}}.dump()));
        ASSERT_EQ(added.status, 200u) << added.body;
        ASSERT_TRUE(eventually([&] { return listed_sizes(first.port()).size() == 2; })) << first.output();
        EXPECT_EQ(listed_sizes(first.port())["upright.mp4"], std::pair(240, 320));
        // The server must be down before its database is edited below, or it could write to the
        // same rows.
        first.kill();
    }
    {
        auto connection = db::Connection::open(directory_db);
        ASSERT_TRUE(connection);
        // Both rows get 320x240, which is wrong for the upright clip alone, and clearing
        // user_version removes the mark that would make the next start pass this directory by.
        ASSERT_TRUE(connection->exec("UPDATE images SET width = 320, height = 240; PRAGMA user_version = 0"));
    }
    testing::ServerProcess second(data.path());
    EXPECT_TRUE(eventually([&] { return listed_sizes(second.port())["upright.mp4"] == std::pair(240, 320); }))
        << second.output();
    EXPECT_EQ(listed_sizes(second.port())["flat.mp4"], std::pair(320, 240));
    // Waited for separately, since the corrected size can be seen before the mark is written. A
    // failed open counts as not yet, and the next try opens a new connection.
    EXPECT_TRUE(eventually([&] {
        auto connection = db::Connection::open(directory_db);
        return connection && connection->query_int64("PRAGMA user_version").value_or(0) == kDisplayedSizesRecorded;
    }));
    EXPECT_NE(second.output().find("[Library] Recorded the shown size of 1 turned video(s) in directory 1"),
              std::string::npos)
        << second.output();
}

}  // namespace
}  // namespace mirrowdale::services
