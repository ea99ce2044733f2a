// A watched folder on a drive that is unplugged while the program is down, with a stray file left
// in the bare mount point, end to end through the stand-alone test server: every record and
// favourite stays, the images answer as on an offline drive, and once the drive is back it is
// watched again without a restart. Then a drive unplugged while the program runs: no route that
// moves, discards, restores, prunes, adjusts, deletes files, uploads or cleans loses one of its
// records or writes under its bare mount point, and each refusal says the drive is offline. A
// drive is a tmpfs bound onto the mount point (root only).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "routes/directories/import_support.hpp"
#include "support/files.hpp"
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

int completed_scans(const fs::path& library_db) {
    return static_cast<int>(query_int(
        library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = 'completed'"));
}

constexpr int kPictures = 12;

testing::HttpReply send(std::uint16_t port, const std::string& method, const std::string& target, const json& body) {
    return testing::http_call(port,
                              testing::make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

// A form upload of one file without a directory.
testing::HttpReply upload(std::uint16_t port, const std::string& name, const std::string& bytes) {
    const std::string boundary = "mirrowdale-drive-boundary";
    const auto body = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
        boundary, name, bytes);
    return testing::http_call(
        port, testing::make_call("POST", "/api/images/upload",
                                 {{"content-type", "multipart/form-data; boundary=" + boundary}}, body));
}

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

TEST(UnpluggedDrive, NoRouteLosesARecordOrWritesUnderTheMountPointWhileTheDriveIsGone) {
    testing::TempDir base("mirrowdale-drives"), data("mirrowdale-data");
    // Two drives, each a watched folder; the one whose database the directories folder lists
    // first is unplugged, so an upload that names no directory would meet it first.
    Drive drives[2] = {{base / "store-a", base / "Photos"}, {base / "store-b", base / "Pictures"}};
    for (int d = 0; d < 2; ++d) {
        fs::create_directories(drives[d].store);
        fs::create_directories(drives[d].mount_point);
        if (!drives[d].mount_store()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(
                ffmpeg(fmt::format("-f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 -vf hue=h={}", d * 90 + i * 25),
                       drives[d].store / fmt::format("picture{}.png", i)));
        ASSERT_TRUE(drives[d].plug()) << std::strerror(errno);
    }
    const fs::path library_db = data / "library.db";
    testing::ServerProcess server(data.path(), {{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}});
    const auto port = server.port();
    for (auto& drive : drives) ASSERT_EQ(add_directory(port, drive.mount_point).status, 200u);
    ASSERT_TRUE(eventually([&] { return settled(library_db, 2); })) << server.output();

    std::int64_t gone = 0;
    for (const auto& entry : fs::directory_iterator(data / "directories"))
        if (entry.path().extension() == ".db") {
            gone = std::stoll(entry.path().stem().string());
            break;
        }
    ASSERT_TRUE(gone == 1 || gone == 2) << gone;
    const std::int64_t here = 3 - gone;
    Drive& drive = drives[gone - 1];
    const fs::path gone_db = data / "directories" / fmt::format("{}.db", gone);
    const fs::path here_db = data / "directories" / fmt::format("{}.db", here);
    const auto picked = query_int(gone_db, "SELECT MIN(id) FROM images");
    const auto staying = query_int(here_db, "SELECT MIN(id) FROM images");
    ASSERT_EQ(send(port, "PATCH", fmt::format("/api/images/{}/favorite", picked),
                   {{"is_favorite", true}, {"directory_id", gone}})
                  .status,
              200u);
    ASSERT_EQ(
        send(port, "PATCH", fmt::format("/api/images/{}/rating?rating=r&directory_id={}", picked, gone), json::object())
            .status,
        200u);
    // One image waits in the drive's dumpster to be restored.
    const auto in_dumpster = query_int(gone_db, "SELECT MAX(id) FROM images");
    ASSERT_EQ(send(port, "POST", fmt::format("/api/images/{}/curation-discard", in_dumpster), {{"directory_id", gone}})
                  .status,
              200u);
    const auto picked_hash = query_text(gone_db, fmt::format("SELECT file_hash FROM images WHERE id = {}", picked));

    ASSERT_TRUE(drive.unplug());
    ASSERT_TRUE(fs::is_empty(drive.mount_point));
    auto item = [](std::int64_t id, std::int64_t directory) {
        return json{{"image_id", id}, {"directory_id", directory}, {"library_id", "primary"}};
    };

    // Moved off the drive: refused, and the record stays where its file is.
    auto moved = send(port, "POST", "/api/images/batch/move",
                      {{"image_ids", {item(picked, gone)}}, {"target_directory_id", here}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    auto answer = json::parse(moved.body);
    EXPECT_EQ(answer["moved"], 0) << answer;
    EXPECT_NE(answer["errors"].dump().find("Drive is offline"), std::string::npos) << answer;

    // Moved onto the drive, discarded on it: refused before anything is made.
    moved = send(port, "POST", "/api/images/batch/move",
                 {{"image_ids", {item(staying, here)}}, {"target_directory_id", gone}});
    EXPECT_EQ(moved.status, 503u) << moved.body;
    auto discarded =
        send(port, "POST", fmt::format("/api/images/{}/curation-discard", picked), {{"directory_id", gone}});
    EXPECT_EQ(discarded.status, 503u) << discarded.body;
    EXPECT_EQ(discarded.body, R"({"detail":"Drive is offline"})");

    // Restored from its dumpster, pruned, adjusted, deleted with its files: each refused in the same
    // words, the single routes with 503, the batch for the item.
    const std::string offline = R"({"detail":"Drive is offline"})";
    const std::string at = fmt::format("directory_id={}&library_id=primary", gone);
    struct Refused {
        const char* what;
        testing::HttpReply reply;
    };
    const Refused refused[] = {
        {"restore",
         send(port, "POST", fmt::format("/api/images/{}/curation-restore", in_dumpster), {{"directory_id", gone}})},
        {"prune", send(port, "POST", fmt::format("/api/directories/{}/prune", gone), json::object())},
        {"adjust", send(port, "POST", fmt::format("/api/images/{}/adjust?{}", picked, at),
                        {{"brightness", 30}, {"expected_file_hash", picked_hash}})},
        {"delete with its file",
         testing::http_call(
             port, testing::make_call("DELETE", fmt::format("/api/images/{}?delete_file=true&{}", picked, at)))},
    };
    for (const auto& [what, reply] : refused) {
        EXPECT_EQ(reply.status, 503u) << what << ": " << reply.body;
        EXPECT_EQ(reply.body, offline) << what;
    }
    auto deleted =
        send(port, "POST", "/api/images/batch/delete", {{"image_ids", {item(picked, gone)}}, {"delete_files", true}});
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_EQ(json::parse(deleted.body)["deleted"], 0) << deleted.body;
    EXPECT_NE(deleted.body.find("Drive is offline"), std::string::npos) << deleted.body;

    // An upload that names no directory goes to the drive that is there.
    const auto bytes = testing::read_file(drives[here - 1].store / "picture0.png");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=70x50:rate=1 -frames:v 1", base / "new.png"));
    auto uploaded = upload(port, "new.png", testing::read_file(base / "new.png"));
    ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
    EXPECT_EQ(json::parse(uploaded.body)["directory_id"], here) << uploaded.body;

    auto cleaned = send(port, "POST", "/api/library/clean-missing", json::object());
    EXPECT_EQ(cleaned.status, 200u) << cleaned.body;

    EXPECT_TRUE(fs::is_empty(drive.mount_point)) << "nothing is written under the bare mount point";
    EXPECT_EQ(query_int(gone_db, "SELECT COUNT(*) FROM images"), 3) << server.output();
    EXPECT_EQ(query_int(gone_db, fmt::format("SELECT is_favorite FROM images WHERE id = {}", picked)), 1);
    EXPECT_EQ(query_int(gone_db, fmt::format("SELECT rating = 'r' FROM images WHERE id = {}", picked)), 1);
    EXPECT_EQ(query_int(here_db, "SELECT COUNT(*) FROM images"), 4);
    EXPECT_EQ(testing::read_file(drives[here - 1].store / "picture0.png"), bytes);

    EXPECT_EQ(query_int(gone_db, "SELECT COUNT(*) FROM image_files WHERE curation_discarded_at IS NOT NULL"), 1);

    // Back again, the discarded image restored, and scanned: every file where it was, its record
    // available.
    ASSERT_TRUE(drive.plug());
    auto restored =
        send(port, "POST", fmt::format("/api/images/{}/curation-restore", in_dumpster), {{"directory_id", gone}});
    EXPECT_EQ(restored.status, 200u) << restored.body;
    ASSERT_EQ(send(port, "POST", fmt::format("/api/directories/{}/scan", gone), json::object()).status, 200u);
    EXPECT_TRUE(eventually([&] {
        return query_int(gone_db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'available'") == 3;
    })) << server.output();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(drive.mount_point / fmt::format("picture{}.png", i))) << i;
    EXPECT_TRUE(!fs::exists(drive.mount_point / "dumpster") || fs::is_empty(drive.mount_point / "dumpster"));
    EXPECT_EQ(query_int(gone_db, fmt::format("SELECT is_favorite FROM images WHERE id = {}", picked)), 1);
}

// A file system mounted at `at` for as long as it lives, taken off lazily.
struct Tmpfs {
    fs::path at;
    bool mounted = false;
    bool mount() { return mounted = ::mount("mirrowdale-stick", at.c_str(), "tmpfs", 0, "size=16m") == 0; }
    bool pull() {
        mounted = !(::umount2(at.c_str(), MNT_DETACH) == 0);
        return !mounted;
    }
    ~Tmpfs() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

dev_t device_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The watched folder lies below the drive's mount point. The drive is pulled while a file on it is
// held open (as a USB disk or a dropped network mount is), so its old file system lingers, and it
// comes back as a new mount: another device number. A root that then holds only other files stays
// offline and loses nothing; one that holds the recorded files is the drive back: watched again,
// scanned, and open to the routes that change files.
TEST(UnpluggedDrive, ComesBackUnderAnotherDeviceNumberWhenItHoldsItsFiles) {
    testing::TempDir base("mirrowdale-restick"), data("mirrowdale-data");
    Tmpfs stick{base / "drv"};
    fs::create_directories(stick.at);
    if (!stick.mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path watched = stick.at / "m", copies = base / "copies";
    fs::create_directories(watched);
    fs::create_directories(copies);
    constexpr int kFiles = 5;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 -vf hue=h={}", i * 40),
                           copies / fmt::format("picture{}.png", i)));
        fs::copy_file(copies / fmt::format("picture{}.png", i), watched / fmt::format("picture{}.png", i));
    }
    const fs::path library_db = data / "library.db", directory_db = data / "directories" / "1.db";
    testing::ServerProcess server(data.path(), {{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}});
    const auto port = server.port();
    ASSERT_EQ(add_directory(port, watched).status, 200u);
    ASSERT_TRUE(eventually([&] { return settled(library_db, 1); })) << server.output();
    ASSERT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kFiles);
    const auto picked = query_int(directory_db, "SELECT MIN(id) FROM images");
    ASSERT_EQ(send(port, "PATCH", fmt::format("/api/images/{}/favorite", picked),
                   {{"is_favorite", true}, {"directory_id", 1}})
                  .status,
              200u);
    const dev_t first_device = device_of(watched);

    int held = ::open((watched / "picture1.png").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct Close {
        int fd;
        ~Close() {
            if (fd >= 0) ::close(fd);
        }
    } close_held{held};
    ASSERT_TRUE(stick.pull());
    ASSERT_FALSE(fs::exists(watched));

    // Another stick in its place, holding other files under the same folder name: not the drive.
    ASSERT_TRUE(stick.mount());
    fs::create_directories(watched);
    ASSERT_TRUE(ffmpeg("-f lavfi -i smptebars=size=80x60:rate=1 -frames:v 1", watched / "other.png"));
    auto scanned = completed_scans(library_db);
    ASSERT_EQ(send(port, "POST", "/api/directories/1/scan", json::object()).status, 200u);
    ASSERT_TRUE(eventually([&] { return settled(library_db, scanned + 1); })) << server.output();
    EXPECT_NE(server.output().find("Scan of directory #1 skipped"), std::string::npos) << server.output();
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kFiles);
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%other.png'"), 0);
    ASSERT_TRUE(stick.pull());

    // The drive itself, its files copied back onto a fresh mount.
    // They are copied beside it and the folder renamed into place, so the root is never seen half
    // filled.
    ASSERT_TRUE(stick.mount());
    fs::create_directories(stick.at / "stage");
    for (int i = 0; i < kFiles; ++i)
        fs::copy_file(copies / fmt::format("picture{}.png", i), stick.at / "stage" / fmt::format("picture{}.png", i));
    fs::rename(stick.at / "stage", watched);
    ASSERT_NE(device_of(watched), first_device);
    EXPECT_TRUE(eventually([&] {
        return query_int(directory_db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'available'") == kFiles;
    })) << server.output();
    ASSERT_TRUE(ffmpeg("-f lavfi -i mandelbrot=size=90x70:rate=1 -frames:v 1", base / "new.png"));
    fs::copy_file(base / "new.png", watched / "new.png.part");
    fs::rename(watched / "new.png.part", watched / "new.png");
    EXPECT_TRUE(eventually([&] { return query_int(directory_db, "SELECT COUNT(*) FROM images") == kFiles + 1; }))
        << server.output();
    EXPECT_EQ(query_int(directory_db, fmt::format("SELECT is_favorite FROM images WHERE id = {}", picked)), 1);

    // The routes that change files take it as the drive it is.
    const auto last = query_int(directory_db, "SELECT MAX(id) FROM images");
    auto deleted = testing::http_call(
        port, testing::make_call(
                  "DELETE", fmt::format("/api/images/{}?delete_file=true&directory_id=1&library_id=primary", last)));
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_FALSE(fs::exists(watched / "new.png"));
    scanned = completed_scans(library_db);
    ASSERT_EQ(send(port, "POST", "/api/directories/1/scan", json::object()).status, 200u);
    ASSERT_TRUE(eventually([&] { return settled(library_db, scanned + 1); })) << server.output();
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), kFiles);
}

// A batch move onto a drive that is pulled while the move is under way: every image that was not
// moved is refused as being for a drive that is offline (no internal error), nothing is written
// under the bare mount point, and every image is still recorded once.
TEST(UnpluggedDrive, ABatchMoveOntoADrivePulledMidWayNamesTheDriveOffline) {
    testing::TempDir base("mirrowdale-midway"), data("mirrowdale-midway-data");
    Drive drive{base / "store", base / "Photos"};
    const fs::path source = base / "local";
    fs::create_directories(drive.store);
    fs::create_directories(drive.mount_point);
    fs::create_directories(source);
    if (!drive.mount_store()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_TRUE(drive.plug()) << std::strerror(errno);
    constexpr int kMoved = 60;
    ASSERT_TRUE(
        ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v {} -vf noise=alls=60:allf=t+u", kMoved),
               source / "p%03d.png"));
    const fs::path library_db = data / "library.db";
    testing::ServerProcess server(data.path(), {{"MIRROWDALE_TEST_WATCH_POLL_MS", "300"}});
    const auto port = server.port();
    ASSERT_EQ(add_directory(port, source).status, 200u);
    ASSERT_EQ(add_directory(port, drive.mount_point).status, 200u);
    ASSERT_TRUE(eventually([&] { return settled(library_db, 2); })) << server.output();
    ASSERT_EQ(query_int(data / "directories" / "1.db", "SELECT COUNT(*) FROM images"), kMoved);

    json items = json::array();
    for (int id = 1; id <= kMoved; ++id) items.push_back({{"image_id", id}, {"directory_id", 1}});
    testing::HttpReply reply;
    std::thread mover([&] {
        reply = send(port, "POST", "/api/images/batch/move", {{"image_ids", items}, {"target_directory_id", 2}});
    });
    auto on_drive = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(drive.store)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return on_drive() >= 2; }));
    ASSERT_TRUE(drive.unplug()) << std::strerror(errno);
    mover.join();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto answer = json::parse(reply.body);
    EXPECT_LT(answer["moved"].get<int>(), kMoved) << reply.body;
    EXPECT_EQ(answer["moved"].get<std::size_t>() + answer["errors"].size(), static_cast<std::size_t>(kMoved));
    for (const auto& error : answer["errors"]) {
        const auto text = error["error"].get<std::string>();
        EXPECT_NE(text.find("offline"), std::string::npos) << text;
        EXPECT_EQ(text.find("Internal error"), std::string::npos) << text;
    }
    EXPECT_TRUE(fs::is_empty(drive.mount_point)) << "nothing is written under the bare mount point";
    EXPECT_EQ(query_int(data / "directories" / "1.db", "SELECT COUNT(*) FROM images") +
                  query_int(data / "directories" / "2.db", "SELECT COUNT(*) FROM images"),
              kMoved);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
