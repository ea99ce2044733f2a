// Import made reachable, end to end through the stand-alone test server: adding a folder of
// generated media ends with its rows, 400-pixel WebP thumbnails, the completion task and the
// library events a client follows; and a restarted server takes up a scan a crash left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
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

}  // namespace
}  // namespace mirrowdale::routes::directories
