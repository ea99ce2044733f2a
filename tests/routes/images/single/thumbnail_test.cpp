// Thumbnails and preview frames through the real server: versions, cache headers, regeneration
// under concurrent requests, and preview frames made by a real ffmpeg from a lavfi clip.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/thumbnails.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {
namespace {

using namespace std::chrono_literals;

class ThumbnailRoute : public ::testing::Test {
protected:
    void SetUp() override {
        dir = lib.add_directory("photos");
        picture = lib.folder("photos") / "a.png";
        make_picture(picture, "testsrc=size=640x480");
        image = lib.import(picture, dir);
        hash = lib.hash_of(dir, image);
    }
    std::string url(const std::string& file_hash = "") const {
        return fmt::format("/api/images/{}/thumbnail{}", image, MediaLibrary::query(dir, file_hash));
    }
    std::vector<std::string> staging_files() const {
        std::vector<std::string> found;
        for (auto& entry : std::filesystem::directory_iterator(lib.thumbnail(hash).parent_path()))
            if (entry.path().filename().string().find(".tmp") != std::string::npos) found.push_back(entry.path());
        return found;
    }

    RunningServer server;
    MediaLibrary lib{server.state()};
    std::int64_t dir = 0, image = 0;
    std::filesystem::path picture;
    std::string hash;
};

TEST_F(ThumbnailRoute, ImmutableOnlyUnderAConfirmedHash) {
    auto confirmed = http_get(server.port(), url(hash), {{"range", "bytes=0-9"}});
    ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
    EXPECT_EQ(confirmed.header("content-type"), "image/webp");
    EXPECT_EQ(confirmed.header("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_FALSE(confirmed.header("accept-ranges")) << "ranges are not served here";
    EXPECT_EQ(confirmed.body, read_file(lib.thumbnail(hash))) << "a range asks for the whole file";

    auto unversioned = http_get(server.port(), url());
    EXPECT_EQ(unversioned.status, 200u);
    EXPECT_EQ(unversioned.header("cache-control"), "no-store");

    auto stale = http_get(server.port(), url("0123456789abcdef"));
    EXPECT_EQ(stale.status, 404u);
    EXPECT_EQ(detail_of(stale), "Thumbnail version is no longer current");
}

TEST_F(ThumbnailRoute, ThumbnailsOfEverySizeArriveWhole) {
    // Around the size read at once and well above it, where the file is streamed instead.
    for (std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}, std::size_t{300'000}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
        write_file(lib.thumbnail(hash), bytes);
        auto reply = http_get(server.port(), url(hash));
        ASSERT_EQ(reply.status, 200u) << size;
        EXPECT_EQ(reply.header("content-length"), std::to_string(size));
        EXPECT_EQ(reply.header("cache-control"), "private, max-age=31536000, immutable");
        EXPECT_TRUE(reply.body == bytes) << size;
        // A HEAD answer tells the same length and sends none of the bytes, held in memory or not;
        // the connection stays usable for the next answer.
        auto head = http_call(server.port(), make_call("HEAD", url(hash)));
        EXPECT_EQ(head.status, 200u) << size;
        EXPECT_EQ(head.header("content-length"), std::to_string(size));
        EXPECT_EQ(head.body, "") << size;
        // Over HTTP/2 too, two streams of one connection at once: read at once or in chunks.
        for (const auto& h2 : h2_calls(server.port(), {make_call("GET", url(hash)), make_call("GET", url(hash))})) {
            EXPECT_EQ(h2.status, 200u) << size;
            EXPECT_TRUE(h2.body == bytes) << size << " bytes, " << h2.body.size() << " arrived";
        }
    }
}

TEST_F(ThumbnailRoute, ARequestFindingEveryConnectionLentWaitsForOne) {
    auto pool = db::get_directory_db(lib.library().directory_dbs, dir);
    ASSERT_TRUE(pool) << pool.error();
    std::vector<db::PooledConnection> lent;
    for (std::size_t i = 0; i < pool->options().max_size; ++i) {
        auto connection = pool->get();
        ASSERT_TRUE(connection) << connection.error();
        lent.push_back(std::move(*connection));
    }
    std::thread giver([&] {
        std::this_thread::sleep_for(200ms);
        lent.clear();
    });
    auto reply = http_get(server.port(), url(hash));
    giver.join();
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, read_file(lib.thumbnail(hash)));
}

TEST_F(ThumbnailRoute, DiscardedFilesLeaveNoThumbnailToServe) {
    lib.exec(dir, "UPDATE image_files SET curation_discarded_at = datetime('now')");
    auto reply = http_get(server.port(), url(hash));
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(detail_of(reply), "Image file not found");
}

// The version check is answered from memory while the database is unchanged; a commit by another
// connection or by one of the server's own must show at the very next request, whatever
// connection of the pool serves it.
TEST_F(ThumbnailRoute, AChangedOrDeletedImageNeverServesItsOldThumbnail) {
    auto pool = db::get_directory_db(lib.library().directory_dbs, dir);
    ASSERT_TRUE(pool) << pool.error();
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> exec;
    };
    const Writer writers[] = {
        {"another connection", [&](const std::string& sql) { lib.exec(dir, sql); }},
        {"the server's pool",
         [&](const std::string& sql) {
             auto connection = pool->get();
             ASSERT_TRUE(connection) << connection.error();
             ASSERT_TRUE(connection->get().exec(sql));
         }},
    };
    const std::string old_bytes = read_file(lib.thumbnail(hash));
    std::string current = hash;
    int round = 0;
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        // Several requests, so that the connections of the pool have the hash in memory.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(http_get(server.port(), url(current)).status, 200u);
        const std::string next = fmt::format("00000000000000{:02}", ++round);
        write_file(lib.thumbnail(next), "new picture " + next);
        writer.exec(fmt::format("UPDATE images SET file_hash = '{}' WHERE id = {}", next, image));
        for (int i = 0; i < 8; ++i) {
            auto stale = http_get(server.port(), url(current));
            EXPECT_EQ(stale.status, 404u);
            EXPECT_EQ(detail_of(stale), "Thumbnail version is no longer current");
            auto fresh = http_get(server.port(), url());
            EXPECT_EQ(fresh.status, 200u);
            EXPECT_EQ(fresh.body, "new picture " + next);
        }
        current = next;
    }
    lib.exec(dir, fmt::format("DELETE FROM images WHERE id = {}", image));
    for (int i = 0; i < 8; ++i) {
        auto gone = http_get(server.port(), url(current));
        EXPECT_EQ(gone.status, 404u);
        EXPECT_NE(gone.body, old_bytes);
    }
}

TEST_F(ThumbnailRoute, AMissingThumbnailIsMadeOnceUnderParallelRequests) {
    ASSERT_TRUE(std::filesystem::remove(lib.thumbnail(hash)));
    HttpReply first, second;
    std::thread a([&] { first = http_get(server.port(), url(hash)); });
    std::thread b([&] { second = http_get(server.port(), url(hash)); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(second.status, 200u) << second.body;
    ASSERT_TRUE(std::filesystem::is_regular_file(lib.thumbnail(hash)));
    EXPECT_EQ(first.body.substr(0, 4), "RIFF");
    EXPECT_EQ(first.body.size(), std::filesystem::file_size(lib.thumbnail(hash)));
    EXPECT_TRUE(staging_files().empty());
}

// The file a request makes is the one the library keeps (the completion pass leaves a present
// thumbnail alone), so it has the import's size, never a smaller one.
TEST_F(ThumbnailRoute, AThumbnailMadeOnRequestHasTheImportsSize) {
    const auto imported = services::read_image_dimensions(lib.thumbnail(hash));
    ASSERT_TRUE(imported);
    ASSERT_TRUE(std::filesystem::remove(lib.thumbnail(hash)));
    ASSERT_EQ(http_get(server.port(), url(hash)).status, 200u);
    const auto made = services::read_image_dimensions(lib.thumbnail(hash));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, *imported);
    EXPECT_EQ(made->first, services::kImportThumbnailSize);
}

TEST_F(ThumbnailRoute, ASourceWhoseContentChangedMakesNoThumbnail) {
    ASSERT_TRUE(std::filesystem::remove(lib.thumbnail(hash)));
    make_picture(picture, "testsrc2=size=200x200");
    auto reply = http_get(server.port(), url(hash));
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(detail_of(reply), "Thumbnail not found");
    EXPECT_FALSE(std::filesystem::exists(lib.thumbnail(hash)));
    EXPECT_TRUE(staging_files().empty());
}

// Files that start as a PNG and hold no picture (text after the mark, a PNG cut inside its
// header): recorded, but their thumbnail fails; the failure is remembered for that content,
// logged once, answered at once afterwards, and counted by the directory. A file mended in place
// is a new content and gets its thumbnail.
TEST_F(ThumbnailRoute, ABrokenFileIsAnsweredAsFailedAtOnceAndCountedByItsDirectory) {
    LogCapture log;
    const auto text = lib.folder("photos") / "notes.png";
    const auto cut = lib.folder("photos") / "cut.png";
    write_file(text, "\x89PNG\r\n\x1a\na shopping list");
    write_file(cut, read_file(picture).substr(0, 24));
    const std::int64_t broken[] = {lib.import(text, dir), lib.import(cut, dir)};
    for (int round = 0; round < 3; ++round) {
        for (auto id : broken) {
            auto reply =
                http_get(server.port(), fmt::format("/api/images/{}/thumbnail{}", id, MediaLibrary::query(dir)));
            EXPECT_EQ(reply.status, 404u);
            EXPECT_EQ(detail_of(reply), "Thumbnail not found");
        }
    }
    // Once at import, and never again for a request.
    EXPECT_EQ(log.count("[Thumbnail] Cannot make a thumbnail of"), 2u);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.message.find("the decoder could not read the image") != std::string::npos;
                            }),
              6);  // for each file: the import's line, the decoder's and the remembered failure's
    auto listed = reply_json(http_get(server.port(), "/api/directories"));
    EXPECT_EQ(listed["directories"][0]["unavailable_count"], 2) << listed;
    EXPECT_EQ(reply_json(http_get(server.port(), fmt::format("/api/directories/{}", dir)))["unavailable_count"], 2);

    make_picture(text);
    auto mended = lib.import(text, dir);
    auto reply = http_get(server.port(), fmt::format("/api/images/{}/thumbnail{}", mended, MediaLibrary::query(dir)));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(http_get(server.port(), "/api/directories"))["directories"][0]["unavailable_count"], 1);
}

// While family mode is locked, the thumbnails folder gives only pictures of media the lock leaves
// in view: a hidden picture's thumbnail, and any file that is no media's thumbnail, answer as a
// missing file until the lock is off again.
TEST_F(ThumbnailRoute, TheFamilyLockHidesThumbnailsOfHiddenMedia) {
    const auto hidden_dir = lib.add_directory("private");
    const auto hidden_picture = lib.folder("private") / "b.png";
    make_picture(hidden_picture, "mandelbrot=size=320x240");
    const auto hidden_hash = lib.hash_of(hidden_dir, lib.import(hidden_picture, hidden_dir));
    ASSERT_NE(hidden_hash, hash);
    {
        auto conn = lib.library().pool.get();
        ASSERT_TRUE(conn) << conn.error();
        auto marked = conn->get().exec(fmt::format("UPDATE watch_directories SET family_safe = (id = {})", dir));
        ASSERT_TRUE(marked) << marked.error();
    }
    const auto folder = lib.thumbnail(hash).parent_path();
    write_file(folder / "notes.webp", "not a thumbnail");
    struct Case {
        std::string name;
        bool shown_while_locked;
    } cases[] = {
        {lib.thumbnail(hash).filename().string(), true},
        {lib.thumbnail(hidden_hash).filename().string(), false},
        {"notes.webp", false},
    };
    for (bool locked : {false, true, false}) {
        server.state()->family_mode_locked.store(locked);
        for (const auto& c : cases) {
            ASSERT_TRUE(std::filesystem::exists(folder / c.name)) << c.name;
            auto reply = http_get(server.port(), "/thumbnails/" + c.name);
            const bool shown = !locked || c.shown_while_locked;
            EXPECT_EQ(reply.status, shown ? 200u : 404u) << c.name << (locked ? " while locked" : " unlocked");
            if (shown)
                EXPECT_EQ(reply.body, read_file(folder / c.name)) << c.name;
            else
                EXPECT_TRUE(reply.body.empty()) << c.name;
        }
    }
}

TEST(PreviewFrames, AClipWithOnlyAFirstKeyFrameStopsGenerating) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("clips");
    auto clip = lib.folder("clips") / "one-key.mp4";
    ASSERT_TRUE(services::fixtures::make_clip(clip, 160, 120, 2.0, 1000));
    auto broken = lib.folder("clips") / "broken.mp4";
    write_media(broken, "no video in here at all");
    for (auto file : {clip, broken}) {
        auto image = lib.import(file, dir);
        auto list_url =
            fmt::format("/api/images/{}/preview-frames{}", image, MediaLibrary::query(dir, lib.hash_of(dir, image)));
        // ffmpeg runs at idle priority, and this clip takes two runs of it: on a machine busy
        // with other work that can take minutes.
        nlohmann::json listed;
        for (int i = 0; i < 3000; ++i) {
            listed = reply_json(http_get(server.port(), list_url));
            if (listed["generating"] == false) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(listed["generating"], false) << file;
        EXPECT_EQ(listed["count"], file == clip ? 8 : 0) << file << listed;
    }
}

TEST(PreviewFrames, AClipIsGeneratedInTheBackgroundAndThenListed) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("clips");
    auto clip = lib.folder("clips") / "clip.mp4";
    ASSERT_TRUE(services::fixtures::make_clip(clip, 320, 240, 3.0));
    auto image = lib.import(clip, dir);
    auto hash = lib.hash_of(dir, image);
    auto list_url = fmt::format("/api/images/{}/preview-frames{}", image, MediaLibrary::query(dir, hash));

    auto first = reply_json(http_get(server.port(), list_url));
    EXPECT_EQ(first, (nlohmann::json{{"count", 0}, {"frames", nlohmann::json::array()}, {"generating", true}, {"is_video", true}}));

    nlohmann::json listed;
    for (int i = 0; i < 900; ++i) {
        listed = reply_json(http_get(server.port(), list_url));
        if (listed.value("count", 0) == 8) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(listed.value("count", 0), 8) << listed;
    EXPECT_EQ(listed["generating"], false);
    auto uuid = lib.library().uuid;
    EXPECT_EQ(listed["frames"][0], fmt::format("/api/images/{}/preview-frame/0?directory_id={}&library_id={}&file_hash={}",
                                               image, dir, uuid, hash));

    auto frame = http_get(server.port(), listed["frames"][7].get<std::string>());
    EXPECT_EQ(frame.status, 200u);
    EXPECT_EQ(frame.header("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(frame.body.substr(0, 4), "RIFF");
    EXPECT_EQ(frame.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(frame.header("content-security-policy"), "default-src 'none'; sandbox");

    struct Case {
        std::string target;
        unsigned status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {fmt::format("/api/images/{}/preview-frame/8{}", image, MediaLibrary::query(dir, hash)), 400,
         "Invalid frame index (must be 0-7)"},
        {fmt::format("/api/images/{}/preview-frame/9", image), 400, "Invalid frame index (must be 0-7)"},
        {fmt::format("/api/images/{}/preview-frame/1{}", image, MediaLibrary::query(dir)), 400, "file_hash is required"},
        {fmt::format("/api/images/{}/preview-frames{}", image, MediaLibrary::query(dir, "0000000000000000")), 404,
         "Preview version is no longer current"},
    };
    for (const auto& c : cases) {
        auto reply = http_get(server.port(), c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(detail_of(reply), c.detail) << c.target;
    }
}

TEST(PreviewFrames, AStillImageIsNoVideo) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("photos");
    make_picture(lib.folder("photos") / "p.jpg");
    auto image = lib.import(lib.folder("photos") / "p.jpg", dir);
    auto reply = http_get(server.port(), fmt::format("/api/images/{}/preview-frames{}", image,
                                                     MediaLibrary::query(dir, lib.hash_of(dir, image))));
    EXPECT_EQ(reply_json(reply), (nlohmann::json{{"frames", nlohmann::json::array()}, {"is_video", false}}));
}

}  // namespace
}  // namespace mirrowdale::testing
