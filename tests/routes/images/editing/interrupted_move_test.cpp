// A batch move of many images between two watched folders, ended by kill -9 while it is under
// way, then the server started again on the same data, over and over in both directions: after
// each restart every image is still there once, with its favourite, its rating, its place in the
// collection and its watch position, and each of its files lies where its rows say.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "routes/directories/import_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::interrupted_move {
namespace {

namespace fs = std::filesystem;
using directories::add_directory;
using directories::eventually;
using directories::ffmpeg;
using directories::query_int;
using util::json;

// One number serves for every check after a restart, because each mark is put on each image:
// images, file rows, favourites, ratings, collection items and history rows must all come to 200
// again.
constexpr int kImages = 200;

testing::HttpReply send_json(std::uint16_t port, const std::string& method, const std::string& target,
                             const json& body) {
    return testing::http_call(port,
                              testing::make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

// An empty queue alone could also mean that a scan has not been queued yet, so the completed scans
// are counted too. That count covers the whole life of the database, not just the current process.
bool scans_settled(const fs::path& library_db, int scans) {
    return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0 &&
           query_int(library_db,
                     "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                     "status = 'completed'") >= scans;
}

// A database that can't be opened or read gives an empty list, just like a folder without images,
// so callers that need images check the size.
std::vector<std::int64_t> image_ids(const fs::path& database) {
    auto connection = db::Connection::open(database);
    if (!connection) return {};
    auto ids = db::query_all(*connection, "SELECT id FROM images ORDER BY id",
                             [](db::Statement& row) { return row.column_int64(0); });
    return ids ? *ids : std::vector<std::int64_t>{};
}

// Counts the folder's own regular files, hidden ones included, so a temporary file left behind by
// a move would show up in the total.
std::size_t files_in(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
    return count;
}

// What the library holds of the marks, counted over both directories.
struct Tally {
    // `files` counts rows of image_files and `files_on_disk` those whose path exists: 200 rows
    // with one file gone give 200 and 199.
    std::int64_t images = 0, favourites = 0, rated = 0, files = 0, files_on_disk = 0;
    std::int64_t members = 0, positions = 0;  // collection items and history rows naming an image there
};

Tally tally(const fs::path& data, const fs::path& from, const fs::path& to) {
    Tally t;
    // Image ids are numbered per directory database, so image 7 may exist in both; only the pair
    // tells them apart.
    std::set<std::pair<std::int64_t, std::int64_t>> present;  // (directory, image)
    for (std::int64_t directory : {1, 2}) {
        const auto database = data / "directories" / fmt::format("{}.db", directory);
        t.images += query_int(database, "SELECT COUNT(*) FROM images");
        t.favourites += query_int(database, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
        t.rated += query_int(database, "SELECT COUNT(*) FROM images WHERE rating = 'r'");
        for (auto id : image_ids(database)) present.emplace(directory, id);
        auto connection = db::Connection::open(database);
        auto paths = db::query_all(*connection, "SELECT original_path FROM image_files",
                                   [](db::Statement& row) { return row.column_string(0); });
        for (const auto& path : paths.value_or(std::vector<std::string>{})) {
            ++t.files;
            t.files_on_disk += fs::exists(path) ? 1 : 0;
        }
    }
    auto library = db::Connection::open(data / "library.db");
    // Counts the library's rows whose pair names an image that exists now. If image 7 of directory
    // 1 has gone to directory 2, a row still saying (1, 7) isn't counted and the sum falls below
    // 200, while a doubled row lifts it above.
    auto count_present = [&](const char* sql) {
        auto rows = db::query_all(*library, sql, [](db::Statement& row) {
            return std::pair{row.column_int64(0), row.column_int64(1)};
        });
        std::int64_t n = 0;
        for (const auto& row : rows.value_or(std::vector<std::pair<std::int64_t, std::int64_t>>{}))
            n += present.contains(row) ? 1 : 0;
        return n;
    };
    t.members = count_present("SELECT directory_id, image_id FROM collection_items");
    t.positions = count_present("SELECT directory_id, image_id FROM watch_history WHERE playback_position = 12.5");
    // The rows can't reveal a file that no row names, so the folders are counted as well: a file
    // copied but not removed from its source would make 201.
    EXPECT_EQ(files_in(from) + files_in(to), static_cast<std::size_t>(kImages)) << "no file lost or doubled";
    return t;
}

TEST(InterruptedMove, AKillDuringABatchMoveLosesNoImageNorAnyOfItsMarksAcrossRestarts) {
    testing::TempDir media("mirrowdale-kill-move-media"), data("mirrowdale-kill-move-data");
    const fs::path from = media / "from", to = media / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    // The noise changes from frame to frame, so the 200 frames differ in content. Equal pictures
    // could join in one image, and the count of ids below would fall short.
    ASSERT_TRUE(
        ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v {} -vf noise=alls=60:allf=t+u", kImages),
               from / "p%03d.png"));
    const fs::path library_db = data / "library.db";
    auto server = std::make_unique<testing::ServerProcess>(data.path());
    int starts = 1;
    // The order matters: the rest of the test takes `from` to be directory 1 and `to` to be
    // directory 2.
    ASSERT_EQ(add_directory(server->port(), from).status, 200u);
    ASSERT_EQ(add_directory(server->port(), to).status, 200u);
    ASSERT_TRUE(eventually([&] { return scans_settled(library_db, 2); })) << server->output();
    const auto ids = image_ids(data / "directories" / "1.db");
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kImages));

    auto port = server->port();
    auto made = send_json(port, "POST", "/api/collections", {{"name", "All"}});
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto collection = json::parse(made.body)["id"].get<std::int64_t>();
    ASSERT_EQ(send_json(port, "POST", fmt::format("/api/collections/{}/items", collection),
                        {{"image_ids", ids}, {"directory_id", 1}})
                  .status,
              200u);
    for (auto id : ids) {
        ASSERT_EQ(
            send_json(port, "PATCH", fmt::format("/api/images/{}/rating?rating=r&directory_id=1", id), json::object())
                .status,
            200u);
        ASSERT_EQ(send_json(port, "PATCH", fmt::format("/api/images/{}/favorite", id),
                            {{"is_favorite", true}, {"directory_id", 1}})
                      .status,
                  200u);
        ASSERT_EQ(
            send_json(port, "POST", fmt::format("/api/watch-history/{}", id),
                      {{"playback_position", 12.5}, {"duration", 60.0}, {"directory_id", 1}, {"library_id", "primary"}})
                .status,
            200u);
    }

    for (int round = 0; round < 6; ++round) {
        // Everything that is in the source folder goes to the other one, by locator.
        const std::int64_t source = round % 2 == 0 ? 1 : 2, target = 3 - source;
        // Subtracting from 3 swaps the two ids: round 0 moves from 1 to 2, round 1 from 2 to 1.
        // The ids are read afresh each round, so an image may get another one when it moves.
        const fs::path target_folder = target == 2 ? to : from;
        json items = json::array();
        for (auto id : image_ids(data / "directories" / fmt::format("{}.db", source)))
            items.push_back({{"image_id", id}, {"directory_id", source}, {"library_id", "primary"}});
        ASSERT_GT(items.size(), 1u) << "round " << round;
        const auto before = files_in(target_folder);
        // The thread holds its own copies of port and body and never touches `server`, which is
        // replaced below. An exception leaving the thread would end the whole test program, hence
        // the catch.
        std::thread mover([port = server->port(), body = json{{"image_ids", items}, {"target_directory_id", target}}] {
            try {
                (void)send_json(port, "POST", "/api/images/batch/move", body);
            } catch (...) {
                // The server is killed under the request.
            }
        });
        // The kill lands once the move has carried a few images, so that each round has some to
        // move back.
        const auto carried = std::max<std::size_t>(1, std::min<std::size_t>(5, items.size() / 2));
        // With 200 images to move the wait is for 5 new files, with 4 for 2, on top of those
        // already there. This must not be an ASSERT: returning here would destroy a thread that
        // hasn't been joined, which terminates the program.
        EXPECT_TRUE(eventually([&] { return files_in(target_folder) >= before + carried; })) << "round " << round;
        // Killing comes before joining, as the join would otherwise wait for the complete move. It
        // also comes before the next line, where the new process starts on the same data before
        // the old object is destroyed.
        server->kill();
        mover.join();

        server = std::make_unique<testing::ServerProcess>(data.path());
        ++starts;
        // Each start adds two completed scans, one for each directory: after the first restart
        // `starts` is 2 and four are awaited.
        ASSERT_TRUE(eventually([&] { return scans_settled(library_db, 2 * starts); }))
            << "round " << round << ": " << server->output();
        const auto t = tally(data.path(), from, to);
        EXPECT_EQ(t.images, kImages) << "round " << round;
        EXPECT_EQ(t.favourites, kImages) << "round " << round;
        EXPECT_EQ(t.rated, kImages) << "round " << round;
        EXPECT_EQ(t.files, kImages) << "round " << round;
        EXPECT_EQ(t.files_on_disk, kImages) << "round " << round;
        EXPECT_EQ(t.members, kImages) << "round " << round;
        EXPECT_EQ(t.positions, kImages) << "round " << round;
        // Existence is tested first because is_empty throws for a missing path; a missing folder
        // and an empty one both pass.
        EXPECT_FALSE(fs::exists(data / "moves_in_progress") && !fs::is_empty(data / "moves_in_progress"))
            << "round " << round << ": every interrupted move is settled";
        // Another round would start from the damaged state and bury the first failure under others
        // that follow from it.
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace mirrowdale::routes::interrupted_move
