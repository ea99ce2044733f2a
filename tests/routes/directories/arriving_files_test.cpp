// Files arriving in a watched folder, end to end through the stand-alone test server and real
// ffmpeg clips: copies written slowly are imported once they are complete (each an image of its
// own, with its final size, hash and thumbnail, even when their first bytes agree); a recorded file
// whose content changes is updated in place and keeps what the user gave it; a clip first seen
// without frames gets its thumbnail once it is whole; and a burst of new files leaves every list
// answer whole while the files wait to be imported.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "routes/directories/import_support.hpp"
#include "services/import/content_hash.hpp"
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

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// How a slow copy writes: the first `head` bytes, a pause, then the rest in `chunks` pieces `gap`
// apart, with the file open throughout (a camera, a phone, a network share).
struct Pace {
    std::size_t head = 40;
    std::chrono::milliseconds pause{2500};
    int chunks = 24;
    std::chrono::milliseconds gap{200};
};

// Writes `bytes` at `path` from its start (truncating what was there) at `pace`.
void slow_write(const fs::path& path, std::string_view bytes, Pace pace, int flags = O_TRUNC) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    const auto head = std::min(pace.head, bytes.size());
    EXPECT_TRUE(write_all(fd, bytes.substr(0, head)));
    std::this_thread::sleep_for(pace.pause);
    auto rest = bytes.substr(head);
    const auto piece = (rest.size() + pace.chunks - 1) / pace.chunks;
    while (!rest.empty()) {
        EXPECT_TRUE(write_all(fd, rest.substr(0, piece)));
        rest.remove_prefix(std::min(piece, rest.size()));
        std::this_thread::sleep_for(pace.gap);
    }
    ::close(fd);
}

// A clip whose pictures differ by `hue`; every clip made so starts with the same bytes (the
// container's header boxes).
std::string make_clip(const fs::path& scratch, int hue, const std::string& size = "640x360") {
    const auto out = scratch / fmt::format("clip-{}-{}.mp4", hue, size);
    EXPECT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc2=size={}:rate=25:duration=2,hue=h={} -c:v libx264 -crf 8 "
                                   "-pix_fmt yuv420p",
                                   size, hue),
                       out));
    return testing::read_file(out);
}

std::string content_hash(const fs::path& path) { return services::fast_file_hash(path).value_or("(unreadable)"); }

struct Served {
    testing::TempDir media{"mirrowdale-media"}, data{"mirrowdale-data"}, scratch{"mirrowdale-scratch"};
    fs::path library_db = data.path() / "library.db";
    fs::path directory_db = data.path() / "directories" / "1.db";
    std::unique_ptr<testing::ServerProcess> server;

    // Starts the server and adds the media folder, waiting for its first scan.
    void start() {
        server = std::make_unique<testing::ServerProcess>(data.path());
        auto added = add_directory(server->port(), media.path());
        ASSERT_EQ(added.status, 200u) << added.body;
        ASSERT_TRUE(eventually([&] {
            return query_int(library_db,
                             "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                             "status = 'completed'") == 1;
        })) << server->output();
    }
    std::uint16_t port() const { return server->port(); }

    std::int64_t count(const std::string& sql) const { return query_int(directory_db, sql); }
    fs::path thumbnail(const std::string& hash) const {
        return data.path() / "thumbnails" / fmt::format("{}.webp", hash.substr(0, 16));
    }
    // The image the file at `path` is a file of, or -1.
    std::int64_t image_of(const fs::path& path) const {
        return count(
            fmt::format("SELECT image_id FROM image_files WHERE original_path = '{}'", fs::canonical(path).string()));
    }
    // Whether the file at `path` is recorded as it now is on disk, with its thumbnail made.
    bool recorded_whole(const fs::path& path) const {
        const auto id = image_of(path);
        if (id < 0) return false;
        const auto hash = query_text(directory_db, fmt::format("SELECT file_hash FROM images WHERE id = {}", id));
        return hash == content_hash(path) &&
               count(fmt::format("SELECT file_size FROM images WHERE id = {}", id)) ==
                   static_cast<std::int64_t>(fs::file_size(path)) &&
               fs::exists(thumbnail(hash));
    }
    std::int64_t scans() const {
        return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory'");
    }
};

TEST(ArrivingFiles, SlowCopiesAreImportedWholeEachAsAnImageOfItsOwn) {
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start());
    // Three clips whose first bytes agree, and a picture, all written slowly at once: what has
    // arrived before the pause is the same for the clips.
    std::vector<std::pair<fs::path, std::string>> files;
    for (int hue : {0, 120, 240})
        files.emplace_back(served.media.path() / fmt::format("clip-{}.mp4", hue),
                           make_clip(served.scratch.path(), hue));
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=800x600:rate=1 -frames:v 1", served.scratch.path() / "photo.png"));
    files.emplace_back(served.media.path() / "photo.png", testing::read_file(served.scratch.path() / "photo.png"));
    ASSERT_EQ(files[0].second.substr(0, 40), files[1].second.substr(0, 40));
    ASSERT_EQ(files[0].second.substr(0, 40), files[2].second.substr(0, 40));

    std::vector<std::thread> copies;
    for (const auto& [path, bytes] : files) copies.emplace_back([&] { slow_write(path, bytes, Pace{}); });
    for (auto& copy : copies) copy.join();

    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& [path, bytes] : files)
                if (!served.recorded_whole(path)) return false;
            return true;
        },
        60s))
        << served.server->output();
    std::set<std::int64_t> images;
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(fs::file_size(path), bytes.size());
        images.insert(served.image_of(path));
    }
    EXPECT_EQ(images.size(), files.size());
    EXPECT_EQ(served.count("SELECT COUNT(*) FROM images"), 4);
    EXPECT_EQ(served.count("SELECT COUNT(*) FROM image_files"), 4);
    EXPECT_EQ(served.scans(), 1) << "the watcher, not a scan, imports them";
}

TEST(ArrivingFiles, ChangedRecordedFileIsUpdatedInPlaceAndKeepsTheUsersMarks) {
    Served served;
    const auto clip = served.media.path() / "holiday.mp4";
    { std::ofstream(clip, std::ios::binary) << make_clip(served.scratch.path(), 0); }
    ASSERT_NO_FATAL_FAILURE(served.start());
    ASSERT_TRUE(eventually([&] { return served.recorded_whole(clip); })) << served.server->output();
    const auto id = served.image_of(clip);
    const auto old_hash = query_text(served.directory_db, "SELECT file_hash FROM images");
    const auto port = served.port();

    // The user's marks: favourite, rating, a collection, a watch position and a tag of their own;
    // the tagger's tag beside it; the clip's preview frames.
    auto post = [&](const std::string& target, const json& body) {
        return testing::http_call(
            port, testing::make_call("POST", target, {{"content-type", "application/json"}}, body.dump()));
    };
    ASSERT_EQ(post(fmt::format("/api/images/{}/favorite?directory_id=1&library_id=primary", id), json::object()).status,
              200u);
    ASSERT_EQ(testing::http_call(
                  port, testing::make_call("PATCH", fmt::format("/api/images/{}/rating?directory_id=1&rating=r", id)))
                  .status,
              200u);
    auto collection = post("/api/collections", {{"name", "Summer"}});
    ASSERT_EQ(collection.status, 200u) << collection.body;
    const auto collection_id = json::parse(collection.body)["id"].get<std::int64_t>();
    auto added =
        post(fmt::format("/api/collections/{}/items", collection_id), {{"image_ids", {id}}, {"directory_id", 1}});
    ASSERT_EQ(added.status, 200u) << added.body;
    auto watched = post(fmt::format("/api/watch-history/{}", id),
                        {{"playback_position", 1.5}, {"duration", 2.0}, {"directory_id", 1}});
    ASSERT_EQ(watched.status, 200u) << watched.body;
    {
        auto library = db::Connection::open(served.library_db);
        ASSERT_TRUE(library);
        ASSERT_TRUE(
            library->exec("INSERT INTO tags (id, name, post_count) VALUES (901, 'beach', 1), "
                          "(902, 'mine', 1)"));
        auto directory = db::Connection::open(served.directory_db);
        ASSERT_TRUE(directory);
        ASSERT_TRUE(
            directory->exec(fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) "
                                        "VALUES ({0}, 901, 0.9, 0), ({0}, 902, NULL, 1)",
                                        id)));
    }
    const auto frames =
        fmt::format("/api/images/{}/preview-frames?directory_id=1&library_id=primary&file_hash={}", id, old_hash);
    const auto old_previews = served.data.path() / "previews" / old_hash.substr(0, 16);
    ASSERT_TRUE(eventually([&] { return json::parse(testing::http_get(port, frames).body)["count"] == 8; }))
        << served.server->output();
    ASSERT_TRUE(fs::exists(old_previews));
    const auto tags_queued = [&] {
        return query_int(served.library_db, fmt::format("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND "
                                                        "json_extract(payload, '$.image_id') = {}",
                                                        id));
    };
    const auto queued_before = tags_queued();

    // Written again in place, slowly, with another clip of another size.
    const auto bytes = make_clip(served.scratch.path(), 180, "480x270");
    slow_write(clip, bytes, Pace{.pause = 1500ms, .chunks = 8, .gap = 150ms});
    EXPECT_TRUE(eventually([&] { return served.recorded_whole(clip); }, 60s)) << served.server->output();

    EXPECT_EQ(served.image_of(clip), id);
    EXPECT_EQ(served.count("SELECT COUNT(*) FROM images"), 1);
    // Its size is read again too (for a clip, by the completion after the import).
    EXPECT_TRUE(eventually([&] {
        return served.count(fmt::format("SELECT width * 10000 + height FROM images WHERE id = {}", id)) ==
               480 * 10000 + 270;
    }));
    EXPECT_FALSE(fs::exists(served.thumbnail(old_hash))) << "the old picture's thumbnail stays behind";
    EXPECT_FALSE(fs::exists(old_previews)) << "the old picture's preview frames stay behind";
    EXPECT_EQ(served.count(fmt::format("SELECT is_favorite FROM images WHERE id = {}", id)), 1);
    EXPECT_EQ(query_text(served.directory_db, fmt::format("SELECT rating FROM images WHERE id = {}", id)), "r");
    EXPECT_EQ(query_int(served.library_db,
                        fmt::format("SELECT COUNT(*) FROM collection_items WHERE collection_id = {} AND image_id = {}",
                                    collection_id, id)),
              1);
    EXPECT_EQ(query_int(served.library_db,
                        fmt::format("SELECT playback_position * 10 FROM watch_history WHERE image_id = {}", id)),
              15);
    // The tagger's tag described the old picture: it is gone and the new one is queued for tagging.
    EXPECT_EQ(served.count("SELECT group_concat(tag_id) FROM image_tags"), 902);
    EXPECT_EQ(query_int(served.library_db, "SELECT post_count FROM tags WHERE id = 901"), 0);
    EXPECT_EQ(query_int(served.library_db, "SELECT post_count FROM tags WHERE id = 902"), 1);
    EXPECT_EQ(tags_queued(), queued_before + 1);
    EXPECT_EQ(served.scans(), 1);
}

TEST(ArrivingFiles, ClipFirstSeenWithoutFramesGetsItsThumbnailOnceItIsWhole) {
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start());
    const auto bytes = make_clip(served.scratch.path(), 60);
    const auto clip = served.media.path() / "partial.mp4";
    // The first 4 KiB alone, closed: a clip of no frames, whose thumbnail cannot be made.
    { std::ofstream(clip, std::ios::binary) << bytes.substr(0, 4096); }
    const auto cut_hash = content_hash(clip);
    ASSERT_TRUE(eventually([&] {
        return served.image_of(clip) > 0 &&
               fs::exists(served.data.path() / "thumbnail_failures" / cut_hash.substr(0, 16));
    })) << served.server->output();
    const auto id = served.image_of(clip);
    const auto thumbnail = fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary", id);
    EXPECT_EQ(testing::http_get(served.port(), thumbnail).status, 404u);

    // The rest arrives: the record is the whole clip's and its thumbnail is made.
    slow_write(clip, std::string_view(bytes).substr(4096), Pace{.head = 0, .pause = 0ms, .chunks = 4, .gap = 100ms},
               O_APPEND);
    EXPECT_TRUE(eventually([&] { return served.recorded_whole(clip); }, 60s)) << served.server->output();
    EXPECT_EQ(served.image_of(clip), id);
    auto reply = testing::http_get(served.port(), thumbnail);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "image/webp");
}

TEST(ArrivingFiles, BurstOfNewFilesLeavesTheListAnswering) {
    constexpr int kFiles = 480;
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start());
    // Pictures that differ from frame to frame.
    ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i \"nullsrc=s=64x48:r=25,format=yuv444p,"
                                   "geq=lum='mod(X*Y+N,256)':cb='mod(floor(N/256)*40+X,256)':cr=128\" -frames:v {}",
                                   kFiles),
                       served.scratch.path() / "frame-%03d.png"));
    std::vector<std::string> pictures;
    std::set<std::string> hashes;
    for (int n = 1; n <= kFiles; ++n) {
        const auto path = served.scratch.path() / fmt::format("frame-{:03}.png", n);
        pictures.push_back(testing::read_file(path));
        hashes.insert(content_hash(path));
    }
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kFiles));

    testing::HttpConnection client(served.port());
    const auto list = testing::make_call("GET", "/api/images?per_page=50");
    ASSERT_EQ(client.send(list).status, 200u);
    for (int n = 0; n < kFiles; ++n)
        std::ofstream(served.media.path() / fmt::format("new-{:03}.png", n), std::ios::binary) << pictures[n];

    // The list is asked for again and again until the burst is in: every answer is whole while
    // the files settle and import beside it. How long the answers take while files arrive is
    // measured by the arrivals benchmark, not here; the slowest is printed for a reader of the log.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::chrono::steady_clock::duration slowest{};
    int answers = 0;
    for (json total = 0; total != kFiles && std::chrono::steady_clock::now() < deadline; ++answers) {
        const auto asked = std::chrono::steady_clock::now();
        auto reply = client.send(list);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        total = json::parse(reply.body)["total"];
    }
    std::printf("%d list answers while the burst arrived, the slowest in %lld ms\n", answers,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_EQ(served.count("SELECT COUNT(*) FROM image_files"), kFiles);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
