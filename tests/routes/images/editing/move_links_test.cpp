// A batch move between two watched folders through the stand-alone test server, and a restart
// after it: the image keeps its place in a collection (and the collection's cover), its rating,
// its favourite mark and its watch history at its new place, and both directories' cards count
// what they hold; an image that joins an image of the same content there keeps the user's marks.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "routes/directories/import_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using util::json;

// `scans` is a total since the database was made: 2 once both folders are added, 4 after one
// restart. The empty queue is not enough by itself, since it is also empty before a scan has been
// queued.
bool scans_settled(const fs::path& library_db, int scans) {
    return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0 &&
           query_int(library_db,
                     "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                     "status = 'completed'") >= scans;
}

testing::HttpReply send_json(std::uint16_t port, const std::string& method, const std::string& target,
                             const json& body) {
    return testing::http_call(port,
                              testing::make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

// A wrong status is recorded but doesn't stop the test, and a body that isn't JSON gives a
// discarded value instead of an exception.
json answer_json(std::uint16_t port, const std::string& target) {
    auto reply = testing::http_get(port, target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

// Takes the count from the directory listing the server answers with, not from the directory's
// database. A directory that isn't listed gives -1, which can't be mistaken for an empty one.
std::int64_t image_count(std::uint16_t port, std::int64_t directory_id) {
    const auto listed = answer_json(port, "/api/directories");
    for (const auto& d : listed["directories"])
        if (d["id"] == directory_id) return d["image_count"].get<std::int64_t>();
    return -1;
}

// Image b is given every kind of mark and then moved, while a and c stay behind and d already lies
// in the target. The same checks run twice, on the process that did the move and on a new one that
// has only the stored data.
TEST(MoveLinks, AMovedImageKeepsItsCollectionPlaceRatingFavouriteAndHistoryAlsoAfterARestart) {
    testing::TempDir media("mirrowdale-move-media"), data("mirrowdale-move-data");
    const fs::path from = media / "from", to = media / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    int hue = 0;
    // The hue goes 40, 80, 120, 160, so that the four pictures differ in content and none joins
    // another as its twin.
    for (auto [folder, name] : {std::pair{from, "a.png"}, {from, "b.png"}, {from, "c.png"}, {to, "d.png"}})
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -vf hue=h={}", 40 * ++hue),
                           folder / name));
    const fs::path library_db = data / "library.db";
    auto server = std::make_unique<testing::ServerProcess>(data.path());
    ASSERT_EQ(add_directory(server->port(), from).status, 200u);
    ASSERT_EQ(add_directory(server->port(), to).status, 200u);
    ASSERT_TRUE(eventually([&] { return scans_settled(library_db, 2); })) << server->output();
    const fs::path from_db = data / "directories" / "1.db", to_db = data / "directories" / "2.db";
    // Images are looked up by file name because an id holds only within one directory's database;
    // after the move b may have another id in the target.
    auto id_of = [&](const fs::path& db, const std::string& name) {
        return query_int(db, fmt::format("SELECT image_id FROM image_files WHERE original_path LIKE '%/{}'", name));
    };
    const auto a = id_of(from_db, "a.png"), b = id_of(from_db, "b.png"), c = id_of(from_db, "c.png");
    ASSERT_GT(b, 0);

    auto port = server->port();
    auto made = send_json(port, "POST", "/api/collections", {{"name", "Trip"}});
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto collection = json::parse(made.body)["id"].get<std::int64_t>();
    // The order a, b, c puts b in the middle, at index 1. Had it been last, a move that took it
    // out and appended it again would go unnoticed.
    ASSERT_EQ(send_json(port, "POST", fmt::format("/api/collections/{}/items", collection),
                        {{"image_ids", {a, b, c}}, {"directory_id", 1}})
                  .status,
              200u);
    // The cover is the very image that moves, so the collection has to follow it to its new id.
    ASSERT_EQ(send_json(port, "PATCH", fmt::format("/api/collections/{}", collection), {{"cover_image_id", b}}).status,
              200u);
    ASSERT_EQ(send_json(port, "PATCH", fmt::format("/api/images/{}/rating?rating=r&directory_id=1", b), json::object())
                  .status,
              200u);
    ASSERT_EQ(send_json(port, "PATCH", fmt::format("/api/images/{}/favorite", b),
                        {{"is_favorite", true}, {"directory_id", 1}})
                  .status,
              200u);
    ASSERT_EQ(
        send_json(port, "POST", fmt::format("/api/watch-history/{}", b),
                  {{"playback_position", 12.5}, {"duration", 60.0}, {"directory_id", 1}, {"library_id", "primary"}})
            .status,
        200u);

    // The body names b twice, as a bare id and as a locator with its directory and library, yet
    // the answer must count one moved image.
    auto moved = send_json(port, "POST", "/api/images/batch/move",
                           {{"image_ids", {b}},
                            {"items", {{{"image_id", b}, {"directory_id", 1}, {"library_id", "primary"}}}},
                            {"target_directory_id", 2}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(json::parse(moved.body)["moved"], 1) << moved.body;
    EXPECT_TRUE(fs::exists(to / "b.png"));
    EXPECT_FALSE(fs::exists(from / "b.png"));

    // The port is read again on each call because the restart replaces the server. A failed ASSERT
    // in here leaves only the lambda, so the test itself carries on after it.
    auto check = [&](const std::string& when) {
        const auto port = server->port();
        const auto new_b = id_of(to_db, "b.png");
        ASSERT_GT(new_b, 0) << when;
        auto shown = answer_json(port, fmt::format("/api/collections/{}", collection));
        ASSERT_EQ(shown["images"].size(), 3u) << when << ": " << shown;
        // Index 1 is the place b had between a and c before the move; its id and directory must be
        // the new ones there.
        const auto& second = shown["images"][1];
        EXPECT_EQ(second["id"], new_b) << when << ": " << second;
        EXPECT_EQ(second["directory_id"], 2) << when << ": " << second;
        EXPECT_EQ(second["rating"], "r") << when;
        EXPECT_EQ(second["is_favorite"], true) << when;
        EXPECT_EQ(shown["item_count"], 3) << when;
        EXPECT_EQ(shown["cover_image_id"], new_b) << when;
        auto history =
            testing::http_get(port, fmt::format("/api/watch-history/{}?directory_id=2&library_id=primary", new_b));
        ASSERT_EQ(history.status, 200u) << when << ": " << history.body;
        EXPECT_EQ(json::parse(history.body)["playback_position"], 12.5) << when << ": " << history.body;
        // The source had three images and gave one away, the target had one and received one, so
        // both show 2.
        EXPECT_EQ(image_count(port, 1), 2) << when;
        EXPECT_EQ(image_count(port, 2), 2) << when;
        // b is the only favourite, so the stored counters must have gone from 1 to 0 in the source
        // and from 0 to 1 in the target.
        EXPECT_EQ(query_int(library_db, "SELECT favorited_count FROM watch_directories WHERE id = 2"), 1) << when;
        EXPECT_EQ(query_int(library_db, "SELECT favorited_count FROM watch_directories WHERE id = 1"), 0) << when;
    };
    check("after the move");
    // The old process has to be gone before the next line, since the new one is started on the
    // same data before the old object is destroyed.
    server->kill();
    server = std::make_unique<testing::ServerProcess>(data.path());
    // Two scans from adding the folders and two from the restart make four; checking earlier could
    // miss a change made by the new scans.
    ASSERT_TRUE(eventually([&] { return scans_settled(library_db, 4); })) << server->output();
    check("after a restart");
}

// A moved image whose content the target folder holds already joins that image there (its twin):
// the twin keeps the stricter of the two ratings and the favourite of either, whichever side had
// them, and the moved image's collection place.
TEST(MoveLinks, AnImageThatJoinsItsTwinInTheTargetKeepsTheStricterRatingAndTheFavourite) {
    testing::TempDir media("mirrowdale-twin-media"), data("mirrowdale-twin-data");
    const fs::path from = media / "from", to = media / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    struct Case {
        const char* name;
        const char* moved_rating;
        bool moved_favourite;
        const char* twin_rating;
        bool twin_favourite;
        const char* rating;  // the twin's afterwards
    };
    // The two cases mirror each other. In the first the moved image has the stricter rating and
    // the favourite, in the second the twin has both, so neither "the moved one wins" nor "the
    // twin wins" would pass.
    const Case cases[] = {
        {"a.png", "x", true, "r", false, "x"},
        {"b.png", "pg13", false, "xxx", true, "xxx"},
    };
    int hue = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -vf hue=h={}", 60 * ++hue),
                           from / c.name));
        // The copy has the same bytes, which makes it a twin, but another name, so that both files
        // can lie in the target folder after the move.
        fs::copy_file(from / c.name, to / fmt::format("twin-{}", c.name));
    }
    const fs::path library_db = data / "library.db";
    testing::ServerProcess server(data.path());
    const auto port = server.port();
    // As the first folder added, `from` is taken to be directory 1 below, and `to` directory 2.
    ASSERT_EQ(add_directory(port, from).status, 200u);
    ASSERT_EQ(add_directory(port, to).status, 200u);
    ASSERT_TRUE(eventually([&] { return scans_settled(library_db, 2); })) << server.output();
    const fs::path from_db = data / "directories" / "1.db", to_db = data / "directories" / "2.db";
    // The slash in the pattern matters: '%/a.png' doesn't match a path ending in /twin-a.png, so
    // the moved file and its twin are found separately.
    auto id_of = [&](const fs::path& db, const std::string& name) {
        return query_int(db, fmt::format("SELECT image_id FROM image_files WHERE original_path LIKE '%/{}'", name));
    };
    // An ASSERT in a lambda returns only from the lambda, which is why the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE. The favourite is sent even when it is false.
    auto mark = [&](std::int64_t id, std::int64_t directory, const char* rating, bool favourite) {
        ASSERT_EQ(send_json(port, "PATCH",
                            fmt::format("/api/images/{}/rating?rating={}&directory_id={}", id, rating, directory),
                            json::object())
                      .status,
                  200u);
        ASSERT_EQ(send_json(port, "PATCH", fmt::format("/api/images/{}/favorite", id),
                            {{"is_favorite", favourite}, {"directory_id", directory}})
                      .status,
                  200u);
    };
    auto made = send_json(port, "POST", "/api/collections", {{"name", "Keep"}});
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto collection = json::parse(made.body)["id"].get<std::int64_t>();
    json items = json::array();
    for (const auto& c : cases) {
        // The two ids come from different databases and may be the same number, so each later call
        // also names the directory.
        const auto moved = id_of(from_db, c.name), twin = id_of(to_db, fmt::format("twin-{}", c.name));
        ASSERT_GT(moved, 0);
        ASSERT_GT(twin, 0);
        ASSERT_NO_FATAL_FAILURE(mark(moved, 1, c.moved_rating, c.moved_favourite));
        ASSERT_NO_FATAL_FAILURE(mark(twin, 2, c.twin_rating, c.twin_favourite));
        items.push_back({{"image_id", moved}, {"directory_id", 1}, {"library_id", "primary"}});
        // Only the moved image is put in the collection. If the twin is a member afterwards, it
        // can only have taken over that place.
        ASSERT_EQ(send_json(port, "POST", fmt::format("/api/collections/{}/items", collection),
                            {{"image_ids", {moved}}, {"directory_id", 1}})
                      .status,
                  200u);
    }

    // Here `image_ids` holds locators instead of bare numbers. Both images count as moved although
    // each joins one that already exists.
    auto moved = send_json(port, "POST", "/api/images/batch/move", {{"image_ids", items}, {"target_directory_id", 2}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(json::parse(moved.body)["moved"], 2) << moved.body;
    for (const auto& c : cases) {
        const auto twin = id_of(to_db, fmt::format("twin-{}", c.name));
        // Both file names now lead to one image id in the target's database, so the moved file
        // became a second file of the twin and not an image of its own.
        EXPECT_EQ(id_of(to_db, c.name), twin) << c.name << ": the moved file is a file of its twin";
        EXPECT_EQ(query_text(to_db, fmt::format("SELECT rating FROM images WHERE id = {}", twin)), c.rating) << c.name;
        EXPECT_EQ(query_int(to_db, fmt::format("SELECT is_favorite FROM images WHERE id = {}", twin)), 1) << c.name;
        // Exactly one row is wanted: none would mean that the place was lost, two that it was
        // doubled.
        EXPECT_EQ(query_int(library_db, fmt::format("SELECT COUNT(*) FROM collection_items WHERE collection_id = {} "
                                                    "AND image_id = {} AND directory_id = 2",
                                                    collection, twin)),
                  1)
            << c.name;
    }
    // The source is left without images, and the target still has its two twins, not four images,
    // though it now holds four files.
    EXPECT_EQ(query_int(from_db, "SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(query_int(to_db, "SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(image_count(port, 2), 2);
    // Both twins end as favourites, the first through the image that joined it and the second by
    // its own mark, so the counter must have risen from 1 to 2.
    EXPECT_EQ(query_int(library_db, "SELECT favorited_count FROM watch_directories WHERE id = 2"), 2);
}

}  // namespace
}  // namespace mirrowdale::routes::directories
