// Files arriving in a watched folder, end to end through the stand-alone test server and real
// ffmpeg clips: copies written slowly are imported once they are complete (each an image of its
// own, with its final size, hash and thumbnail, even when their first bytes agree), also when
// their folder appears with them half-written; a recorded file whose content changes is updated
// in place and keeps what the user gave it, and one that comes to hold another image's content
// becomes a file of that image with the user's marks; a clip first seen without frames gets its
// thumbnail once it is whole; files whose writer closes them between chunks wait until their own
// structure says they are whole; and a burst of new files waits for its imports on the watcher's own
// lane, so the list and the directories answer while every import is held.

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
    void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
        server = std::make_unique<testing::ServerProcess>(data.path(), std::move(environment));
        ASSERT_NO_FATAL_FAILURE(add(media.path()));
    }
    // Adds one more watched folder, waiting for its first scan.
    void add(const fs::path& folder) {
        const auto before = scans_done();
        auto added = add_directory(server->port(), folder);
        ASSERT_EQ(added.status, 200u) << added.body;
        ASSERT_TRUE(eventually([&] { return scans_done() == before + 1; })) << server->output();
    }
    std::int64_t scans_done() const {
        return query_int(library_db,
                         "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = 'completed'");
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
    // How often the watcher said it imported or updated the file named `name`.
    std::size_t imports_of(const std::string& name) const {
        const auto log = server->output();
        std::size_t found = 0;
        for (const auto* said : {"[Watcher] Imported: ", "[Watcher] Updated: "}) {
            const auto line = said + name;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                if (at + line.size() == log.size() || log[at + line.size()] == '\n' || log[at + line.size()] == ' ')
                    ++found;
        }
        return found;
    }
    std::int64_t post(const std::string& target, const json& body, json* answer = nullptr) const {
        auto reply = testing::http_call(
            port(), testing::make_call("POST", target, {{"content-type", "application/json"}}, body.dump()));
        if (answer) *answer = json::parse(reply.body, nullptr, false);
        return reply.status;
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

// A camera folder copied in: the folder appears with its files already begun, so the watch sees
// them as found, not created, and each copy stays open while it pauses for longer than the settle
// time between its pieces. A second folder is made in place and written into at once (its files
// found or created, as the watch happens to see them).
TEST(ArrivingFiles, FilesFoundInAFolderThatAppearsWaitForTheirWriters) {
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start());
    const auto card = served.scratch.path() / "DCIM";
    fs::create_directories(card);
    struct Copy {
        fs::path path;  // where it ends up
        std::string bytes;
        int fd = -1;
    };
    std::vector<Copy> copies;
    for (int hue : {30, 150})
        copies.push_back(
            {served.media.path() / "DCIM" / fmt::format("clip-{}.mp4", hue), make_clip(served.scratch.path(), hue)});
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=640x480:rate=1 -frames:v 1", served.scratch.path() / "shot.png"));
    copies.push_back(
        {served.media.path() / "DCIM" / "shot.png", testing::read_file(served.scratch.path() / "shot.png")});
    ASSERT_EQ(copies[0].bytes.substr(0, 40), copies[1].bytes.substr(0, 40));
    copies.push_back({served.media.path() / "Card" / "clip-270.mp4", make_clip(served.scratch.path(), 270)});

    const Pace pace{.head = 40, .pause = 2500ms, .chunks = 4, .gap = 1500ms};
    for (auto& copy : copies) {
        if (copy.path.parent_path().filename() != "DCIM") continue;
        copy.fd = ::open((card / copy.path.filename()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(copy.fd, 0);
        ASSERT_TRUE(write_all(copy.fd, std::string_view(copy.bytes).substr(0, pace.head)));
    }
    fs::rename(card, served.media.path() / "DCIM");
    fs::create_directory(served.media.path() / "Card");
    std::vector<std::thread> writers;
    for (auto& copy : copies) {
        writers.emplace_back([&] {
            if (copy.fd < 0) {
                slow_write(copy.path, copy.bytes, pace);
                return;
            }
            std::this_thread::sleep_for(pace.pause);
            auto rest = std::string_view(copy.bytes).substr(pace.head);
            const auto piece = (rest.size() + pace.chunks - 1) / pace.chunks;
            while (!rest.empty()) {
                EXPECT_TRUE(write_all(copy.fd, rest.substr(0, piece)));
                rest.remove_prefix(std::min(piece, rest.size()));
                std::this_thread::sleep_for(pace.gap);
            }
            ::close(copy.fd);
        });
    }
    for (auto& writer : writers) writer.join();

    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& copy : copies)
                if (!served.recorded_whole(copy.path)) return false;
            return true;
        },
        60s))
        << served.server->output();
    std::set<std::int64_t> images;
    for (const auto& copy : copies) {
        images.insert(served.image_of(copy.path));
        // Recorded once, whole: never first as a part of itself and then updated.
        EXPECT_EQ(served.imports_of(copy.path.filename().string()), 1u) << copy.path << "\n" << served.server->output();
    }
    EXPECT_EQ(images.size(), copies.size());
    EXPECT_EQ(served.count("SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(copies.size()));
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

// A file written over with the content of another image of the directory (a copy over it, an
// edit undone) becomes a file of that image: its own image goes, and what the user gave it goes
// with the file: the favourite, the stricter rating, the tags the user set, the collections (one
// that held both keeps one) and the watch history.
TEST(ArrivingFiles, FileRewrittenWithAnotherImagesContentJoinsThatImageWithTheUsersMarks) {
    Served served;
    const auto mine = served.media.path() / "mine.mp4", theirs = served.media.path() / "theirs.mp4";
    { std::ofstream(mine, std::ios::binary) << make_clip(served.scratch.path(), 0); }
    { std::ofstream(theirs, std::ios::binary) << make_clip(served.scratch.path(), 200); }
    ASSERT_NO_FATAL_FAILURE(served.start());
    ASSERT_TRUE(eventually([&] { return served.recorded_whole(mine) && served.recorded_whole(theirs); }))
        << served.server->output();
    const auto from = served.image_of(mine), to = served.image_of(theirs);
    ASSERT_NE(from, to);
    const auto old_hash =
        query_text(served.directory_db, fmt::format("SELECT file_hash FROM images WHERE id = {}", from));

    const auto rate = [&](std::int64_t id, const char* rating) {
        return testing::http_call(
                   served.port(),
                   testing::make_call("PATCH",
                                      fmt::format("/api/images/{}/rating?directory_id=1&rating={}", id, rating)))
            .status;
    };
    ASSERT_EQ(
        served.post(fmt::format("/api/images/{}/favorite?directory_id=1&library_id=primary", from), json::object()),
        200);
    ASSERT_EQ(rate(from, "x"), 200u);
    ASSERT_EQ(rate(to, "r"), 200u);
    json made;
    ASSERT_EQ(served.post("/api/collections", {{"name", "Trip"}}, &made), 200);
    const auto trip = made["id"].get<std::int64_t>();
    ASSERT_EQ(served.post("/api/collections", {{"name", "Both"}}, &made), 200);
    const auto both = made["id"].get<std::int64_t>();
    ASSERT_EQ(served.post(fmt::format("/api/collections/{}/items", trip), {{"image_ids", {from}}, {"directory_id", 1}}),
              200);
    ASSERT_EQ(
        served.post(fmt::format("/api/collections/{}/items", both), {{"image_ids", {from, to}}, {"directory_id", 1}}),
        200);
    ASSERT_EQ(served.post(fmt::format("/api/watch-history/{}", from),
                          {{"playback_position", 1.5}, {"duration", 2.0}, {"directory_id", 1}}),
              200);
    {
        auto library = db::Connection::open(served.library_db);
        ASSERT_TRUE(library);
        ASSERT_TRUE(
            library->exec("INSERT INTO tags (id, name, post_count) VALUES (901, 'beach', 1), (902, 'mine', 1)"));
        auto directory = db::Connection::open(served.directory_db);
        ASSERT_TRUE(directory);
        ASSERT_TRUE(directory->exec(
            fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES ({0}, 901, 0.9, 0), "
                        "({0}, 902, NULL, 1)",
                        from)));
    }

    { std::ofstream(mine, std::ios::binary | std::ios::trunc) << testing::read_file(theirs); }
    ASSERT_TRUE(eventually([&] { return served.image_of(mine) == to; }, 60s)) << served.server->output();

    EXPECT_EQ(served.count(fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", from)), 0);
    EXPECT_EQ(served.count(fmt::format("SELECT COUNT(*) FROM image_files WHERE image_id = {}", to)), 2);
    EXPECT_EQ(served.count(fmt::format("SELECT is_favorite FROM images WHERE id = {}", to)), 1);
    EXPECT_EQ(query_text(served.directory_db, fmt::format("SELECT rating FROM images WHERE id = {}", to)), "x");
    EXPECT_EQ(served.count(fmt::format("SELECT group_concat(tag_id) FROM image_tags WHERE image_id = {}", to)), 902)
        << "the user's tag comes, the tagger's tag of the other picture does not";
    const auto items = [&](std::int64_t collection) {
        return query_text(served.library_db,
                          fmt::format("SELECT group_concat(image_id) || '/' || (SELECT item_count FROM collections "
                                      "WHERE id = {0}) FROM collection_items WHERE collection_id = {0}",
                                      collection));
    };
    // The links live in the library's database, which the import moves on to once the directory's
    // rows are committed.
    EXPECT_TRUE(eventually([&] { return items(trip) == fmt::format("{}/1", to); }, 10s)) << items(trip);
    EXPECT_TRUE(eventually([&] { return items(both) == fmt::format("{}/1", to); }, 10s)) << items(both);
    auto listed = json::parse(testing::http_get(served.port(), fmt::format("/api/collections/{}", trip)).body);
    ASSERT_EQ(listed["images"].size(), 1u) << listed;
    EXPECT_EQ(listed["images"][0]["id"], to);
    EXPECT_TRUE(listed["images"][0].contains("filename")) << "a whole image, not a bare id: " << listed;
    auto position = testing::http_get(served.port(), fmt::format("/api/watch-history/{}?directory_id=1", to));
    ASSERT_EQ(position.status, 200u) << position.body;
    EXPECT_EQ(json::parse(position.body)["playback_position"], 1.5) << position.body;
    EXPECT_TRUE(eventually([&] { return !fs::exists(served.thumbnail(old_hash)); }, 10s))
        << "no image holds the old content";
}

TEST(ArrivingFiles, ClipFirstSeenWithoutFramesGetsItsThumbnailOnceItIsWhole) {
    Served served;
    // A cut clip waits to be whole only this long, then comes in as what it is.
    ASSERT_NO_FATAL_FAILURE(served.start({{"MIRROWDALE_TEST_WATCH_GIVE_UP_MS", "1500"}}));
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
    auto card = json::parse(testing::http_get(served.port(), "/api/directories").body)["directories"][0];
    EXPECT_NE(card["unavailable_files"].dump().find("partial.mp4"), std::string::npos) << card;

    // The rest arrives: the record is the whole clip's and its thumbnail is made.
    slow_write(clip, std::string_view(bytes).substr(4096), Pace{.head = 0, .pause = 0ms, .chunks = 4, .gap = 100ms},
               O_APPEND);
    EXPECT_TRUE(eventually([&] { return served.recorded_whole(clip); }, 60s)) << served.server->output();
    EXPECT_EQ(served.image_of(clip), id);
    auto reply = testing::http_get(served.port(), thumbnail);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "image/webp");
}

// Writers that close the file between chunks: each file's first part is written and closed, and
// it stays so until the watcher has looked at it and found it not whole by its own structure; then
// the rest is appended. Each is imported once, whole, and never as its first part.
TEST(ArrivingFiles, FilesClosedBetweenChunksAreImportedOnlyWhenWhole) {
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start());
    const auto scratch = served.scratch.path();
    struct Made {
        const char* name;
        const char* args;
    };
    const Made made[] = {
        {"picture.png", "-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1"},
        {"photo.jpg", "-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 -q:v 2"},
        {"clip.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p"},
        {"fast.mp4",
         "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p -movflags +faststart"},
        {"clip.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p"},
    };
    std::vector<std::string> bytes;
    for (const auto& file : made) {
        ASSERT_TRUE(ffmpeg(file.args, scratch / file.name)) << file.name;
        bytes.push_back(testing::read_file(scratch / file.name));
    }
    // A first part that holds the headers (and for the clip with its index first, the index whole).
    for (std::size_t i = 0; i < std::size(made); ++i) {
        const auto path = served.media.path() / made[i].name;
        std::ofstream(path, std::ios::binary) << bytes[i].substr(0, bytes[i].size() * 3 / 4);
    }
    for (const auto& file : made) {
        const auto waiting = fmt::format("/{} is not whole yet", file.name);
        const auto path = served.media.path() / file.name;
        EXPECT_TRUE(eventually([&] {
            return served.server->output().find(waiting) != std::string::npos || served.image_of(path) > 0;
        })) << file.name
            << served.server->output();
        EXPECT_LT(served.image_of(path), 0) << file.name << " was imported as its first part";
    }
    for (std::size_t i = 0; i < std::size(made); ++i) {
        const auto path = served.media.path() / made[i].name;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(write_all(fd, std::string_view(bytes[i]).substr(bytes[i].size() * 3 / 4)));
        ::close(fd);
    }
    for (const auto& file : made) {
        const auto path = served.media.path() / file.name;
        EXPECT_TRUE(eventually([&] { return served.recorded_whole(path); })) << file.name << served.server->output();
        EXPECT_EQ(served.imports_of(file.name), 1u) << file.name;
    }
}

// One GET over a connection of its own, its answer awaited for at most a minute: the status and
// the JSON body (null when none came whole).
std::pair<int, json> get_within_a_minute(std::uint16_t port, const std::string& target) {
    const auto raw = testing::raw_exchange(
        port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port), 60s);
    const auto head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {0, nullptr};
    return {std::atoi(raw.c_str() + 9), json::parse(raw.substr(head_end + 4), nullptr, false)};
}

// A burst of new files in two watched folders, while every import is held at its start: the
// watcher's lane is full, each settle wait is a timer, and the list and the directories answer as
// usual. A wait or an import that sat on the pool that answers requests would hold it instead.
TEST(ArrivingFiles, BurstOfNewFilesWaitsOnTheWatchersLaneWhileTheListAnswers) {
    constexpr int kFiles = 480;
    Served served;
    testing::TempDir second("mirrowdale-media-b");
    const auto gate = served.scratch.path() / "import-gate";
    const auto held = [&] {
        auto text = testing::read_file(gate.string() + ".held");
        return text.empty() ? 0 : std::atoi(text.c_str());
    };
    { std::ofstream(gate) << "shut"; }
    ASSERT_NO_FATAL_FAILURE(served.start({{"MIRROWDALE_TEST_IMPORT_GATE", gate.string()}}));
    ASSERT_NO_FATAL_FAILURE(served.add(second.path()));
    // Pictures that differ from frame to frame.
    ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i \"nullsrc=s=64x48:r=25,format=yuv444p,"
                                   "geq=lum='mod(X*Y+N,256)':cb='mod(floor(N/256)*40+X,256)':cr=128\" -frames:v {}",
                                   kFiles),
                       served.scratch.path() / "frame-%03d.png"));
    for (int n = 0; n < kFiles; ++n) {
        const auto folder = n % 2 ? second.path() : served.media.path();
        fs::copy_file(served.scratch.path() / fmt::format("frame-{:03}.png", n + 1),
                      folder / fmt::format("new-{:03}.png", n));
    }

    // Each folder's first batch is held: both threads of the lane.
    ASSERT_TRUE(eventually([&] { return held() == 2; }, 60s)) << served.server->output();
    for (int round = 0; round < 5; ++round) {
        auto [status, list] = get_within_a_minute(served.port(), "/api/images?per_page=50");
        ASSERT_EQ(status, 200) << "the list did not answer while the imports were held";
        EXPECT_EQ(list["total"], 0) << list;
        auto [listed, directories] = get_within_a_minute(served.port(), "/api/directories");
        ASSERT_EQ(listed, 200) << "the directories did not answer while the imports were held";
        EXPECT_EQ(directories["directories"].size(), 2u) << directories;
    }
    EXPECT_EQ(held(), 2) << "nothing was imported meanwhile";

    fs::remove(gate);
    EXPECT_TRUE(eventually([&] {
        return query_int(served.directory_db, "SELECT COUNT(*) FROM image_files") == kFiles / 2 &&
               query_int(served.data.path() / "directories" / "2.db", "SELECT COUNT(*) FROM image_files") == kFiles / 2;
    })) << served.server->output();
}

}  // namespace
}  // namespace mirrowdale::routes::directories
