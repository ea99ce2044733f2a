// A watched folder on a drive that is unplugged while the program is down, with a stray file left
// in the bare mount point, end to end through the stand-alone test server: every record and
// favourite stays, the images answer as on an offline drive, and once the drive is back it is
// watched again without a restart. The drive is a tmpfs bound onto the mount point (root only).

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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
using namespace std::chrono_literals;
using util::json;

bool settled(const fs::path& library_db, int scans) {
    return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0 &&
           query_int(library_db,
                     "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                     "status = 'completed'") >= scans;
}

constexpr int kPictures = 12;

TEST(UnpluggedDrive, KeepsEveryRecordAndFavouriteAndIsWatchedAgainWhenItIsBack) {
    testing::TempDir base("mirrowdale-drive"), data("mirrowdale-data");
    Drive drive{base / "store", base / "Photos"};
    fs::create_directories(drive.store);
    fs::create_directories(drive.mount_point);
    if (!drive.mount_store()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 -vf hue=h={}", i * 25),
                           drive.store / fmt::format("picture{:02}.png", i)));
    }
    ASSERT_TRUE(drive.plug()) << std::strerror(errno);
    const fs::path library_db = data.path() / "library.db";
    const fs::path directory_db = data.path() / "directories" / "1.db";
    const std::vector<std::pair<std::string, std::string>> env{{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}};
    {
        testing::ServerProcess server(data.path(), env);
        auto added = testing::http_call(
            server.port(), testing::make_call("POST", "/api/directories", {{"content-type", "application/json"}},
                                              json{{"path", drive.mount_point.string()}}.dump()));
        ASSERT_EQ(added.status, 200u) << added.body;
        ASSERT_TRUE(eventually([&] { return settled(library_db, 1); })) << server.output();
        server.kill();
    }
    ASSERT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kPictures);
    {
        auto connection = db::Connection::open(directory_db);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->exec("UPDATE images SET is_favorite = 1 WHERE id = (SELECT MIN(id) FROM images)"));
    }
    auto ids_before = db::Connection::open(directory_db)->query_int64("SELECT MIN(id) FROM images").value();
    const auto thumbnails = std::distance(fs::directory_iterator(data.path() / "thumbnails"), fs::directory_iterator());

    // Unplugged, and something left in the bare mount point; then the program starts.
    ASSERT_TRUE(drive.unplug());
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=80x60:rate=1 -frames:v 1", drive.mount_point / "stray.png"));
    testing::ServerProcess server(data.path(), env);
    ASSERT_TRUE(eventually([&] { return settled(library_db, 2); })) << server.output();

    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kPictures) << server.output();
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 1);
    EXPECT_EQ(query_int(directory_db, "SELECT MIN(id) FROM images"), ids_before);
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"),
              kPictures);
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%stray.png'"), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(data.path() / "thumbnails"), fs::directory_iterator()), thumbnails);
    EXPECT_NE(server.output().find("looks offline"), std::string::npos) << server.output();

    // The images say where they are; their files cannot come.
    auto file = testing::http_get(server.port(),
                                  fmt::format("/api/images/{}/file?directory_id=1&library_id=primary", ids_before));
    EXPECT_EQ(file.status, 503u) << file.body;
    EXPECT_EQ(file.body, R"({"detail":"Drive is offline"})");
    auto list = json::parse(testing::http_get(server.port(), "/api/images?directory_id=1").body);
    ASSERT_EQ(list["images"].size(), static_cast<std::size_t>(kPictures)) << list;
    for (const auto& item : list["images"]) EXPECT_EQ(item["file_status"], "drive_offline") << item;

    // Plugged back in: watched again and its records available, without a restart.
    ASSERT_TRUE(drive.plug());
    EXPECT_TRUE(eventually([&] {
        return query_int(directory_db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'available'") == kPictures;
    })) << server.output();
    EXPECT_NE(server.output().find("is back; watching it again"), std::string::npos) << server.output();
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=90x70:rate=1 -frames:v 1", drive.mount_point / "new.png"));
    EXPECT_TRUE(eventually([&] { return query_int(directory_db, "SELECT COUNT(*) FROM images") == kPictures + 1; }))
        << server.output();
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 1);
    EXPECT_EQ(testing::http_get(server.port(),
                                fmt::format("/api/images/{}/file?directory_id=1&library_id=primary", ids_before))
                  .status,
              200u);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
