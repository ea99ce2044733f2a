// Repair against a drive that is away, and thumbnails shared by content, end to end through the
// stand-alone test server. The drive is a tmpfs bound onto the mount point (root only).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "routes/directories/import_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using util::json;

// True once no task is waiting or running and at least the given number of scans have completed.
// The second condition is needed because the queue is also empty before the first scan enters it.
// Completed rows stay in library.db across a restart, so scans of an earlier server run count too.
bool queue_settled(const fs::path& library_db, int scans) {
    return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0 &&
           query_int(library_db,
                     "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = 'completed'") >=
               scans;
}

testing::HttpReply post_json(std::uint16_t port, const std::string& target, const json& body) {
    return testing::http_call(port,
                              testing::make_call("POST", target, {{"content-type", "application/json"}}, body.dump()));
}

std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

constexpr int kOnDrive = 5;

// Whatever the bare mount point holds (nothing, a stray text file, a stray picture), neither
// repair nor bulk repair forgets a record of the drive that is away, and once it is back a repair
// finds every file where it was.
TEST(RepairOnAnUnpluggedDrive, KeepsEveryRecordAndFavouriteWhateverTheMountPointHolds) {
    testing::TempDir base("mirrowdale-drive"), data("mirrowdale-data");
    Drive drive{base / "store", base / "Photos"};
    fs::create_directories(drive.store);
    fs::create_directories(drive.mount_point);
    if (!drive.mount_store()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A different hue per picture (0, 40, 80, 120, 160) gives five different contents, so each
    // file becomes an image of its own.
    for (int i = 0; i < kOnDrive; ++i)
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 -vf hue=h={}", i * 40),
                           drive.store / fmt::format("picture{}.png", i)));
    ASSERT_TRUE(drive.plug()) << std::strerror(errno);
    const fs::path library_db = data.path() / "library.db";
    const fs::path directory_db = data.path() / "directories" / "1.db";
    const std::vector<std::pair<std::string, std::string>> env{{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}};
    {
        // This first server does nothing but import the drive. It is stopped before the drive is
        // unplugged, so the next one starts with the drive already away.
        testing::ServerProcess server(data.path(), env);
        ASSERT_EQ(add_directory(server.port(), drive.mount_point).status, 200u);
        ASSERT_TRUE(eventually([&] { return queue_settled(library_db, 1); })) << server.output();
        server.kill();
    }
    ASSERT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kOnDrive);
    // The two marks show that records were kept rather than dropped and imported afresh, since
    // they are set here directly in the database and not by a scan.
    ASSERT_TRUE(
        db::Connection::open(directory_db)
            ->exec("UPDATE images SET is_favorite = 1 WHERE id IN (SELECT id FROM images ORDER BY id LIMIT 2)"));
    const auto thumbnails = files_in(data.path() / "thumbnails");

    ASSERT_TRUE(drive.unplug());
    testing::ServerProcess server(data.path(), env);
    // The first run left one completed scan, so 2 means that another has run since the restart,
    // with the drive away.
    ASSERT_TRUE(eventually([&] { return queue_settled(library_db, 2); })) << server.output();
    // Looks at the database and the thumbnail folder themselves, so that a repair which reports
    // nothing removed but still drops something is caught.
    auto kept = [&](const std::string& label) {
        EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kOnDrive) << label;
        EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM image_files"), kOnDrive) << label;
        EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 2) << label;
        EXPECT_EQ(files_in(data.path() / "thumbnails"), thumbnails) << label;
    };
    // The stray picture is the hardest case: the mount point exists and holds a file of a kind the
    // server imports, yet it must neither pass for the drive nor add a sixth image.
    const std::pair<std::string, std::string> strays[] = {{"", ""}, {"stray.txt", "text"}, {"stray.png", "picture"}};
    for (const auto& [name, kind] : strays) {
        const std::string label = name.empty() ? "an empty mount point" : name;
        if (kind == "text") std::ofstream(drive.mount_point / name) << "left behind\n";
        if (kind == "picture") {
            ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=80x60:rate=1 -frames:v 1", drive.mount_point / name));
        }

        auto repaired = post_json(server.port(), "/api/directories/1/repair", json::object());
        ASSERT_EQ(repaired.status, 200u) << repaired.body;
        auto answer = json::parse(repaired.body);
        EXPECT_EQ(answer["removed"], 0) << label << ": " << answer;
        EXPECT_EQ(answer["root_unreachable"], true) << label << ": " << answer;
        kept(label + ", repair");

        auto bulk = post_json(server.port(), "/api/directories/bulk-repair", json{{"directory_ids", {1}}});
        ASSERT_EQ(bulk.status, 200u) << bulk.body;
        auto totals = json::parse(bulk.body)["totals"];
        EXPECT_EQ(totals["removed"], 0) << label << ": " << bulk.body;
        // The pictures are away but their records remain, so their thumbnails do not count as
        // orphans.
        EXPECT_EQ(totals["orphan_thumbnails"], 0) << label << ": " << bulk.body;
        kept(label + ", bulk repair");
        // Each stray is tried by itself. The guard matters: with an empty name the path would mean
        // the mount point itself, and remove() deletes an empty folder.
        if (!name.empty()) fs::remove(drive.mount_point / name);
    }

    // Bulk repair names the directory of a drive that is away as offline, whether its mount point
    // is still there or gone with the drive.
    for (const bool mount_point_gone : {false, true}) {
        // The order false, then true matters, since the folder stays away until it is made again
        // after the loop.
        if (mount_point_gone) fs::remove(drive.mount_point);
        auto bulk = post_json(server.port(), "/api/directories/bulk-repair", json{{"directory_ids", {1}}});
        ASSERT_EQ(bulk.status, 200u) << bulk.body;
        auto answer = json::parse(bulk.body);
        ASSERT_EQ(answer["results"].size(), 1u) << bulk.body;
        EXPECT_EQ(answer["results"][0]["directory_id"], 1) << bulk.body;
        EXPECT_EQ(answer["results"][0]["root_unreachable"], true) << bulk.body;
        EXPECT_NE(answer["message"].get<std::string>().find("directory 1 (drive offline)"), std::string::npos)
            << bulk.body;
        // rfind from position 0 tests how the text begins: a directory that is offline must not be
        // counted as repaired.
        EXPECT_EQ(answer["message"].get<std::string>().rfind("Repaired 0 directories", 0), 0u) << bulk.body;
        kept(fmt::format("bulk repair, mount point gone: {}", mount_point_gone));
    }
    // The drive needs an existing folder to be mounted on again.
    fs::create_directories(drive.mount_point);

    ASSERT_TRUE(drive.plug());
    auto back = json::parse(post_json(server.port(), "/api/directories/1/repair", json::object()).body);
    EXPECT_EQ(back["valid"], kOnDrive) << back;
    EXPECT_EQ(back["removed"], 0) << back;
    // With the drive reachable the field is left out altogether, not sent as false.
    EXPECT_FALSE(back.contains("root_unreachable")) << back;
    kept("the drive back");
}

// An empty string stands both for a database that does not open and for a name without a row. Two
// such answers compare equal; the later check for a thumbnail file under the hash tells them from
// a real match.
std::string hash_of(const fs::path& directory_db, const std::string& name) {
    auto connection = db::Connection::open(directory_db);
    if (!connection) return {};
    auto text =
        connection->query_text(fmt::format("SELECT file_hash FROM images WHERE original_filename = '{}'", name));
    return text ? *text : std::string();
}

// One content in two watched folders has one thumbnail file: forgetting the picture in one folder
// keeps the file the other still shows, and a content nobody shows any more loses its file.
TEST(SharedThumbnails, VerificationKeepsTheThumbnailAnotherDirectoryStillShows) {
    testing::TempDir first("mirrowdale-first"), second("mirrowdale-second"), data("mirrowdale-data");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=120x90:rate=1 -frames:v 1", first.path() / "shared.png"));
    // A byte-for-byte copy has the same content hash, and so the same thumbnail name, in both
    // folders.
    fs::copy_file(first.path() / "shared.png", second.path() / "shared.png");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc2=size=100x70:rate=1 -frames:v 1 -vf hue=h={}", i * 60),
                           first.path() / fmt::format("own{}.png", i)));
    const fs::path library_db = data.path() / "library.db";
    const fs::path first_db = data.path() / "directories" / "1.db", second_db = data.path() / "directories" / "2.db";
    testing::ServerProcess server(data.path(), {{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}});
    ASSERT_EQ(add_directory(server.port(), first.path()).status, 200u);
    ASSERT_EQ(add_directory(server.port(), second.path()).status, 200u);
    const fs::path thumbnails = data.path() / "thumbnails";
    // Five files with four contents (shared.png counts once) make 4 thumbnails.
    ASSERT_TRUE(eventually([&] { return queue_settled(library_db, 2) && files_in(thumbnails) == 4; }))
        << server.output();
    // The hashes are read now because the first folder's records for these pictures are gone later
    // in the test.
    const auto shared = hash_of(second_db, "shared.png"), own = hash_of(first_db, "own0.png");
    ASSERT_EQ(shared, hash_of(first_db, "shared.png"));
    ASSERT_TRUE(fs::exists(thumbnails / (shared + ".webp")));
    ASSERT_TRUE(fs::exists(thumbnails / (own + ".webp")));

    fs::remove(first.path() / "shared.png");
    fs::remove(first.path() / "own0.png");
    auto verified = post_json(server.port(), "/api/directories/1/verify", json::object());
    ASSERT_EQ(verified.status, 200u) << verified.body;
    // Four pictures less the two deleted leaves 2. The count is polled, as the records may go only
    // after the request is answered.
    ASSERT_TRUE(eventually([&] { return query_int(first_db, "SELECT COUNT(*) FROM images") == 2; }))
        << verified.body << "\n"
        << server.output();

    // The watcher may drop the records first: its thumbnail check follows the drop.
    EXPECT_TRUE(eventually([&] { return !fs::exists(thumbnails / (own + ".webp")); })) << "nobody shows it any more";
    // Checked once own0's thumbnail has gone, when the clean-up has been seen at work; earlier,
    // finding this file would say little.
    EXPECT_TRUE(fs::exists(thumbnails / (shared + ".webp"))) << "the second folder still shows it";
    EXPECT_EQ(query_int(second_db, "SELECT COUNT(*) FROM images"), 1);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
