// The server's own moves with the real directory watcher looking: a curation discard and its
// restore, and a batch move into another watched folder, keep the image's record, favourite and
// rating, however quickly the watcher reacts to the files it sees move.
//
// The image has many files, so each operation moves files for a while before it records them:
// a watcher that acted on the first move would always have the time to drop its record. Every
// round ends when the watcher has caught up, which a picture dropped in after the operation
// shows: it is imported only after the events before it were handled.

#include <fmt/format.h>

#include "routes/images/editing/editing_fixture.hpp"
#include "support/live_watcher.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 60;
constexpr int kRounds = 3;

class WatcherRace : public EditingRoute {
protected:
    // A favourite image rated "r" with `kFiles` files of one content in the photos folder.
    std::int64_t image_with_many_files() {
        auto image = import_picture("a.png");
        auto first = fs::path(path_of(image));
        fs::create_directories(lib.folder("photos") / "copies");
        for (int i = 1; i < kFiles; ++i) {
            auto copy = lib.folder("photos") / "copies" / fmt::format("a{}.png", i);
            fs::copy_file(first, copy);
            lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path) VALUES ({}, '{}')", image,
                                      copy.string()));
        }
        auto reply = send_json(server.port(), "PATCH", fmt::format("/api/images/{}/favorite", image),
                               {{"is_favorite", true}, {"directory_id", dir}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        lib.exec(dir, fmt::format("UPDATE images SET rating = 'r' WHERE id = {}", image));
        return image;
    }

    void watcher_caught_up(std::int64_t directory, const std::string& folder) {
        ++sentinels_;
        auto path = lib.folder(folder) / fmt::format("sentinel{}.png", sentinels_);
        make_picture(path, fmt::format("testsrc=size={}x30", 20 + sentinels_));
        auto sql = fmt::format("SELECT COUNT(*) FROM image_files WHERE original_path = '{}'", path.string());
        ASSERT_TRUE(wait_until([&] { return lib.integer(directory, sql) == 1; })) << path;
    }

    std::int64_t favorited_count(std::int64_t directory) {
        auto conn = lib.library().pool.get();
        return conn->get()
            .query_int64(fmt::format("SELECT favorited_count FROM watch_directories WHERE id = {}", directory))
            .value_or(-1);
    }

    std::optional<LiveWatcher> watcher;
    int sentinels_ = 0;
};

TEST_F(WatcherRace, DiscardAndRestoreKeepTheRecordWhileTheWatcherLooks) {
    auto image = image_with_many_files();
    watcher.emplace(server.state());
    const auto image_row =
        fmt::format("SELECT COUNT(*) FROM images WHERE id = {} AND is_favorite = 1 AND rating = 'r'", image);
    const auto discarded = fmt::format(
        "SELECT COUNT(*) FROM image_files WHERE image_id = {} AND curation_discarded_at IS NOT NULL AND "
        "original_path LIKE '%/dumpster/%'",
        image);
    const auto in_place = fmt::format(
        "SELECT COUNT(*) FROM image_files WHERE image_id = {} AND curation_discarded_at IS NULL AND "
        "original_path NOT LIKE '%/dumpster/%'",
        image);
    for (int round = 0; round < kRounds; ++round) {
        auto reply = send_json(server.port(), "POST", fmt::format("/api/images/{}/curation-discard", image),
                               {{"directory_id", dir}});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply_json(reply)["moved_files"], kFiles);
        watcher_caught_up(dir, "photos");
        ASSERT_EQ(lib.integer(dir, image_row), 1) << "round " << round;
        ASSERT_EQ(lib.integer(dir, discarded), kFiles) << "round " << round;

        reply = send_json(server.port(), "POST", fmt::format("/api/images/{}/curation-restore", image),
                          {{"directory_id", dir}});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply_json(reply)["restored_files"], kFiles);
        watcher_caught_up(dir, "photos");
        ASSERT_EQ(lib.integer(dir, image_row), 1) << "round " << round;
        ASSERT_EQ(lib.integer(dir, in_place), kFiles) << "round " << round;
    }
    EXPECT_EQ(favorited_count(dir), 1);
}

TEST_F(WatcherRace, BatchMoveCarriesFavouriteAndRatingPastBothWatchers) {
    auto sorted = lib.add_directory("sorted");
    auto image = image_with_many_files();
    auto second = import_picture("b.png");
    lib.exec(dir, fmt::format("UPDATE images SET rating = 'pg13' WHERE id = {}", second));
    const auto created = lib.text(dir, fmt::format("SELECT created_at FROM images WHERE id = {}", image));
    watcher.emplace(server.state());

    auto reply = send_json(server.port(), "POST", "/api/images/batch/move",
                           {{"image_ids", {image, second}}, {"target_directory_id", sorted}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(reply)["moved"], 2) << reply.body;
    EXPECT_EQ(reply_json(reply)["errors"], nlohmann::json::array());
    watcher_caught_up(dir, "photos");
    watcher_caught_up(sorted, "sorted");

    EXPECT_EQ(lib.integer(dir,
                          "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT image_id FROM image_files "
                          "WHERE original_path LIKE '%/sentinel%')"),
              0);
    EXPECT_EQ(lib.integer(sorted, "SELECT COUNT(*) FROM images WHERE is_favorite = 1 AND rating = 'r'"), 1);
    EXPECT_EQ(lib.integer(sorted, "SELECT COUNT(*) FROM images WHERE is_favorite = 0 AND rating = 'pg13'"), 1);
    EXPECT_EQ(lib.text(sorted, "SELECT created_at FROM images WHERE is_favorite = 1"), created);
    EXPECT_EQ(lib.integer(sorted,
                          "SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id WHERE "
                          "i.is_favorite = 1"),
              kFiles);
    EXPECT_EQ(favorited_count(dir), 0);
    EXPECT_EQ(favorited_count(sorted), 1);
}

}  // namespace
}  // namespace mirrowdale::testing
