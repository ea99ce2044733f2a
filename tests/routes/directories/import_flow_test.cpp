// Import made reachable, end to end through the stand-alone test server: adding a folder of
// generated media ends with its rows, 400-pixel WebP thumbnails, the completion task and the
// library events a client follows; a restarted server takes up a scan a crash left behind; and
// look-alike pictures in two folders each keep a thumbnail of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "routes/directories/import_support.hpp"
#include "support/event_stream_reader.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json;

// One file of every kind the importer reads, made by ffmpeg.
std::vector<std::string> make_media(const fs::path& folder) {
    const std::string still = "-f lavfi -i testsrc=size=640x480:rate=1 -frames:v 1";
    const std::pair<std::string, std::string> files[] = {
        {"alpha.png", "-f lavfi -i color=c=red@0.5:size=320x240,format=rgba -frames:v 1"},
        {"photo.jpg", still},
        {"photo.webp", still + " -c:v libwebp"},
        {"scan.tiff", still},
        {"anim.gif", "-f lavfi -i testsrc=size=200x150:rate=5:duration=1"},
        {"old.bmp", still},
        {"clip.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v libx264 -g 10 -pix_fmt yuv420p"},
        {"clip.webm", "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v libvpx -g 10 -b:v 200k"},
    };
    std::vector<std::string> names;
    for (const auto& [name, args] : files) {
        EXPECT_TRUE(ffmpeg(args, folder / name)) << name;
        names.push_back(name);
    }
    return names;
}

std::string thumbnail_width(const fs::path& webp) {
    auto command = fmt::format("vipsheader -f vips-loader '{0}' && vipsheader -f width '{0}'", webp.string());
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(ImportFlow, AddingAFolderImportsItWithThumbnailsAndEvents) {
    testing::TempDir media("mirrowdale-media"), data("mirrowdale-data");
    auto names = make_media(media.path());
    testing::ServerProcess server(data.path());
    testing::EventStreamReader events(server.port());
    ASSERT_EQ(events.status(), 200u);
    ASSERT_TRUE(events.next_of_type("connected"));

    auto added = add_directory(server.port(), media.path());
    ASSERT_EQ(added.status, 200u) << added.body;
    EXPECT_EQ(json::parse(added.body)["id"], 1);

    // The import is done when the completion task reports back.
    std::optional<json> completion;
    while (auto done = events.next_of_type("task_completed", 120s)) {
        if ((*done)["data"]["task_type"] == "complete_directory_imports") {
            completion = done;
            break;
        }
    }
    ASSERT_TRUE(completion) << server.output();
    std::multiset<std::string> types;
    for (const auto& e : events.seen()) types.insert(e["type"]);
    EXPECT_EQ(types.count("image_added"), names.size());
    EXPECT_GE(types.count("task_progress"), 1u);
    EXPECT_EQ(types.count("image_updated"), names.size());
    for (const auto& e : events.seen()) {
        if (e["type"] == "image_updated") {
            EXPECT_EQ(e["data"]["thumbnail_ready"], true) << e;
        }
    }

    const fs::path directory_db = data.path() / "directories" / "1.db";
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(names.size()));
    EXPECT_EQ(query_int(data.path() / "library.db",
                        "SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' AND priority = 200"),
              1);
    std::size_t thumbnails = 0;
    for (const auto& entry : fs::directory_iterator(data.path() / "thumbnails")) {
        ASSERT_EQ(entry.path().extension(), ".webp");
        EXPECT_EQ(thumbnail_width(entry.path()), "webpload\n400\n") << entry.path();
        ++thumbnails;
    }
    EXPECT_EQ(thumbnails, names.size());

    // The new directory is watched: a file that appears later is imported without a scan.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=300x200:rate=1 -frames:v 1", media.path() / "later.jpg"));
    EXPECT_TRUE(eventually([&] {
        return query_int(directory_db, "SELECT COUNT(*) FROM images") == static_cast<std::int64_t>(names.size() + 1);
    })) << server.output();

    // The list shows the directory as the scan left it.
    auto list = json::parse(testing::http_get(server.port(), "/api/directories").body);
    ASSERT_EQ(list["directories"].size(), 1u);
    EXPECT_EQ(list["directories"][0]["path"], fs::canonical(media.path()).string());
}

TEST(ImportFlow, RestartedServerTakesUpTheScanACrashLeft) {
    testing::TempDir media("mirrowdale-media"), data("mirrowdale-data");
    auto names = make_media(media.path());
    const fs::path library_db = data.path() / "library.db";
    {
        testing::ServerProcess first(data.path());
        ASSERT_EQ(add_directory(first.port(), media.path()).status, 200u);
        first.kill();
    }
    // Whatever the first run got done, the scan now stands as a crash mid-run leaves it.
    {
        auto connection = db::Connection::open(library_db);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->exec("UPDATE task_queue SET status = 'processing', started_at = datetime('now') "
                                     "WHERE task_type = 'scan_directory'; "
                                     "DELETE FROM task_queue WHERE task_type <> 'scan_directory'"));
    }
    const auto scan_id = query_int(library_db, "SELECT id FROM task_queue WHERE task_type = 'scan_directory'");

    testing::ServerProcess second(data.path());
    EXPECT_TRUE(eventually([&] {
        return query_int(library_db, fmt::format("SELECT COUNT(*) FROM task_queue WHERE id = {} AND status = 'completed'",
                                                 scan_id)) == 1 &&
               query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' "
                                     "AND status = 'completed'") >= 1;
    })) << second.output();
    EXPECT_NE(second.output().find("[TaskQueue] Reset 1 stuck tasks to pending"), std::string::npos);
    EXPECT_EQ(query_int(data.path() / "directories" / "1.db", "SELECT COUNT(*) FROM images"),
              static_cast<std::int64_t>(names.size()));
}

// Folder after folder added while a client keeps listing images, as the web UI does: every scan
// and every completion must end as completed.  The image list reads the library database with
// kept statements; one left on its row once made a pooled connection unable to write, and the
// worker holding a scan could then not record its end, leaving it "processing" for good.
TEST(ImportFlow, EveryScanOfManyFoldersAddedWhileListingCompletes) {
    testing::TempDir data("mirrowdale-data");
    testing::ServerProcess server(data.path());
    const fs::path library_db = data.path() / "library.db";
    std::vector<std::unique_ptr<testing::TempDir>> folders;
    // Stops (and is joined) however the test leaves.
    std::jthread lister([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (std::size_t id = 1; id <= 6; ++id)
                (void)testing::http_get(server.port(), fmt::format("/api/images?directory_id={}", id));
            (void)testing::http_get(server.port(), "/api/images");
        }
    });
    for (int i = 0; i < 6; ++i) {
        auto& folder = *folders.emplace_back(std::make_unique<testing::TempDir>("mirrowdale-media"));
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x64:rate=1 -frames:v 1 -vf hue=h={}", i * 10 + k),
                               folder / fmt::format("img{}.png", k)));
        ASSERT_EQ(add_directory(server.port(), folder.path()).status, 200u);
        // The next folder comes once this one's tasks are settled, so each scan meets connections
        // the listing has just used.
        const auto unfinished = [&] {
            return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')");
        };
        EXPECT_TRUE(eventually([&] { return unfinished() == 0; }, 60s))
            << "folder " << i << ": " << unfinished() << " tasks unfinished\n" << server.output();
    }
    lister.request_stop();
    EXPECT_EQ(query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = 'completed'"), 6);
    EXPECT_EQ(query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' "
                                    "AND status = 'completed'"), 6);
    EXPECT_EQ(server.output().find("database is locked"), std::string::npos) << server.output();
}

// Two different pictures of one size whose first and last 64 KiB are the same share the content
// hash the importer reads from those blocks. Kept in two watched folders, each must still show
// its own picture: the thumbnail the server serves for each is decoded and its pixels compared.

constexpr int kBandedSide = 512;

void put_little_endian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An uncompressed 24-bit BMP of kBandedSide×kBandedSide: grey rows above and below a middle band of `band`.
// The band lies wholly between the first and the last 64 KiB of the file, so two such pictures
// with different bands differ only in their middle.
void write_banded_bmp(const fs::path& path, std::uint8_t band) {
    const std::uint32_t pixels = kBandedSide * kBandedSide * 3;
    std::string bmp = "BM";
    put_little_endian(bmp, 54 + pixels, 4);
    put_little_endian(bmp, 0, 4);
    put_little_endian(bmp, 54, 4);
    put_little_endian(bmp, 40, 4);
    put_little_endian(bmp, kBandedSide, 4);
    put_little_endian(bmp, kBandedSide, 4);
    put_little_endian(bmp, 1, 2);
    put_little_endian(bmp, 24, 2);
    put_little_endian(bmp, 0, 4);
    put_little_endian(bmp, pixels, 4);
    put_little_endian(bmp, 2835, 4);
    put_little_endian(bmp, 2835, 4);
    put_little_endian(bmp, 0, 4);
    put_little_endian(bmp, 0, 4);
    for (int row = 0; row < kBandedSide; ++row) {
        const bool in_band = row >= 100 && row < kBandedSide - 100;
        bmp.append(kBandedSide * 3, static_cast<char>(in_band ? band : 128));
    }
    std::ofstream(path, std::ios::binary) << bmp;
}

// The picture of a WebP reply shrunk to 8×8 grey samples by ffmpeg; empty when it does not decode.
std::string banded_grey_samples(const std::string& webp, const fs::path& scratch) {
    { std::ofstream(scratch, std::ios::binary) << webp; }
    auto command = fmt::format("ffmpeg -nostdin -v error -i '{}' -vf scale=8:8 -f rawvideo -pix_fmt gray - </dev/null",
                               scratch.string());
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    return out.size() == 64 ? out : std::string();
}

// The thumbnail of the one image of a directory, once the server serves it.
std::string served_banded_thumbnail(const testing::ServerProcess& server, const fs::path& data,
                                    std::int64_t directory_id) {
    const auto database = data / "directories" / fmt::format("{}.db", directory_id);
    std::int64_t image_id = -1;
    EXPECT_TRUE(eventually([&] { return (image_id = query_int(database, "SELECT id FROM images")) > 0; }))
        << server.output();
    testing::HttpReply reply;
    EXPECT_TRUE(eventually([&] {
        reply = testing::http_get(
            server.port(),
            fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id=primary", image_id, directory_id));
        return reply.status == 200u;
    })) << reply.status
        << " " << reply.body.substr(0, 300);
    return reply.body;
}

TEST(LookAlikePictures, EachOfAPairInTwoFoldersShowsItsOwnPicture) {
    testing::TempDir first("mirrowdale-first"), second("mirrowdale-second"), data("mirrowdale-data"),
        scratch("mirrowdale-scratch");
    write_banded_bmp(first.path() / "scan.bmp", 0);
    write_banded_bmp(second.path() / "scan.bmp", 255);
    ASSERT_EQ(fs::file_size(first.path() / "scan.bmp"), fs::file_size(second.path() / "scan.bmp"));

    testing::ServerProcess server(data.path());
    ASSERT_EQ(add_directory(server.port(), first.path()).status, 200u);
    const auto dark =
        banded_grey_samples(served_banded_thumbnail(server, data.path(), 1), scratch.path() / "first.webp");
    ASSERT_EQ(add_directory(server.port(), second.path()).status, 200u);
    const auto light =
        banded_grey_samples(served_banded_thumbnail(server, data.path(), 2), scratch.path() / "second.webp");
    ASSERT_FALSE(dark.empty());
    ASSERT_FALSE(light.empty());

    // The middle of each is its own band; the grey border is the same in both.
    const auto centre = [](const std::string& grey) { return static_cast<unsigned char>(grey[4 * 8 + 4]); };
    const auto border = [](const std::string& grey) { return static_cast<unsigned char>(grey[3]); };
    EXPECT_LT(centre(dark), 60) << "the first folder's picture is dark in the middle";
    EXPECT_GT(centre(light), 195) << "the second folder's picture is light in the middle";
    EXPECT_NEAR(border(dark), 128, 30);
    EXPECT_NEAR(border(light), 128, 30);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
