// The library figures over real sockets, summed over real directory databases of the primary
// library: counts per rating, favourites, missing files, untagged images, and the main
// database's tags, directories and waiting tasks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::maintenance {
namespace {

using util::json;

json get(std::uint16_t port, const std::string& target) {
    auto reply = testing::http_get(port, target);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return util::parse_json(reply.body).value_or(json(nullptr));
}

class StatsTest : public ::testing::Test {
protected:
    void exec_in(std::int64_t directory_id, const std::string& sql) {
        auto pool = server.state()->libraries->primary()->directory_dbs.get(directory_id).value();
        ASSERT_TRUE(pool.get().value()->exec(sql)) << sql;
    }
    // Images named `prefix`0.. with the given ratings; each has one available file.
    void add_images(std::int64_t directory_id, const std::string& prefix, const std::vector<std::string>& ratings) {
        for (std::size_t i = 0; i < ratings.size(); ++i)
            exec_in(directory_id,
                    fmt::format("INSERT INTO images (filename, file_hash, rating) VALUES ('{0}{1}', '{0}{1}', '{2}');"
                                "INSERT INTO image_files (image_id, original_path) VALUES (last_insert_rowid(), '/m/{0}{1}')",
                                prefix, i, ratings[i]));
    }
    testing::RunningServer server;
};

TEST_F(StatsTest, EmptyLibraryStillCountsTheMainDatabase) {
    auto main = server.state()->libraries->primary()->pool.get().value();
    ASSERT_TRUE(main->exec("INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', '{}', 'pending'), "
                           "('tag', '{}', 'processing'), ('tag', '{}', 'failed'), ('tag', '{}', 'completed')"));
    ASSERT_TRUE(main->exec("INSERT INTO tags (name) VALUES ('sky'), ('sea')"));
    EXPECT_EQ(get(server.port(), "/api/library/stats?library_id=other"),
              json({{"by_rating", json::object()}, {"favorites", 0}, {"missing_files", 0},
                    {"queue", {{"pending", 1}, {"processing", 1}}}, {"total_images", 0}, {"total_tags", 2},
                    {"watch_directories", 0}}));
    EXPECT_EQ(get(server.port(), "/api/library/untagged"), json({{"untagged_count", 0}}));
}

TEST_F(StatsTest, SumsEveryDirectoryDatabase) {
    add_images(1, "a", {"pg", "pg", "pg", "r"});
    add_images(2, "b", {"pg", "pg", "x"});
    // The same content in a second directory counts there too.
    add_images(2, "a", {"xxx"});
    exec_in(1, "UPDATE images SET is_favorite = 1 WHERE id IN (1, 2); UPDATE image_files SET file_status = 'missing' WHERE id = 3");
    exec_in(2, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 7), (1, 8), (2, 7)");
    // A database file that is not a database is left out.
    std::ofstream(server.state()->libraries->primary()->directory_dbs.directories_folder() / "9.db") << "not sqlite";

    // The image whose one file is missing is not counted, as the image list does not show it.
    auto stats = get(server.port(), "/api/library/stats");
    EXPECT_EQ(stats["total_images"], 7);
    EXPECT_EQ(stats["by_rating"], json({{"pg", 4}, {"r", 1}, {"x", 1}, {"xxx", 1}}));
    EXPECT_EQ(stats["favorites"], 2);
    EXPECT_EQ(stats["missing_files"], 1);
    EXPECT_EQ(get(server.port(), "/api/library/untagged"), json({{"untagged_count", 6}}));
}

}  // namespace
}  // namespace mirrowdale::routes::maintenance
