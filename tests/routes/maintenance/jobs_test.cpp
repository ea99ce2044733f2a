// The library-wide tagging and age-detection jobs over real sockets: one task per selected image
// in the exact payload form, nothing queued twice while it waits, and no database opened or made
// for a directory the client names that has none.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::maintenance {
namespace {

using util::json;

class JobsTest : public ::testing::Test {
protected:
    json post(const std::string& target, unsigned status = 200) {
        auto reply = testing::http_call(server.port(), testing::make_call("POST", target));
        EXPECT_EQ(reply.status, status) << reply.body;
        return util::parse_json(reply.body).value_or(json(reply.body));
    }
    void images(std::int64_t directory, int count) {
        auto c = server.state()->libraries->primary()->directory_dbs.get(directory).value().get().value();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(c->exec(fmt::format("INSERT INTO images (filename, file_hash) VALUES ('f{0}', 'h{1}-{0}')", i, directory)));
    }
    db::PooledConnection main_db() { return server.state()->libraries->primary()->pool.get().value(); }
    std::int64_t count(const std::string& sql) { return main_db()->query_int64(sql).value(); }

    testing::RunningServer server;
};

TEST_F(JobsTest, NothingToQueueInAnEmptyLibrary) {
    EXPECT_EQ(post("/api/library/tag-untagged"), json({{"queued", 0}}));
    EXPECT_EQ(post("/api/library/detect-ages"), json({{"queued", 0}}));
    EXPECT_EQ(post("/api/library/tag-untagged?directory_id=7"), json({{"queued", 0}}));
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "directories" / "7.db"));
    EXPECT_EQ(post("/api/library/tag-untagged?directory_id=seven", 400).get<std::string>().rfind("Failed to deserialize query string", 0), 0u);
}

TEST_F(JobsTest, AgeDetectionQueuesEachImageOnceWhileItWaits) {
    images(1, 3);
    images(2, 2);
    EXPECT_EQ(post("/api/library/detect-ages"), json({{"queued", 5}}));
    EXPECT_EQ(post("/api/library/detect-ages"), json({{"queued", 0}}));
    auto s = main_db()->prepare("SELECT payload, priority, status FROM task_queue WHERE task_type = 'age_detect' ORDER BY id").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_TRUE(s.column_string(0) == R"({"directory_id":1,"image_id":1})" || s.column_string(0) == R"({"directory_id":2,"image_id":1})")
        << s.column_string(0);
    EXPECT_EQ(s.column_int64(1), 5);
    EXPECT_EQ(s.column_string(2), "pending");
    // Finished work does not hold new work back; a task of a mounted library's directory is another image.
    ASSERT_TRUE(main_db()->exec("UPDATE task_queue SET status = 'completed' WHERE id IN (SELECT id FROM task_queue LIMIT 4)"));
    ASSERT_TRUE(main_db()->exec(
        R"(UPDATE task_queue SET payload = '{"directory_id":1,"image_id":1,"library_id":"other"}' WHERE status = 'pending')"));
    EXPECT_EQ(post("/api/library/detect-ages"), json({{"queued", 5}}));
}

// A job queues the images it read whole: one that cannot be read fails the request rather than
// queueing the images before it and answering success.
TEST_F(JobsTest, AnImageFailingWhileReadIsADatabaseError) {
    images(1, 3);
    {
        auto c = server.state()->libraries->primary()->directory_dbs.get(1).value().get().value();
        ASSERT_TRUE(c->exec("ALTER TABLE images RENAME TO stored_images"));
        ASSERT_TRUE(c->exec(
            "CREATE VIEW images AS SELECT CASE WHEN id = 2 THEN json('x') ELSE id END AS id FROM stored_images"));
    }
    for (auto target : {"/api/library/tag-untagged", "/api/library/detect-ages"})
        EXPECT_EQ(post(target, 500)["detail"], "Database error: malformed JSON") << target;
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 0);
}

TEST_F(JobsTest, TaggingSkipsTaggedImagesAndCanBeLimitedToOneDirectory) {
    images(1, 4);
    images(2, 3);
    auto c = server.state()->libraries->primary()->directory_dbs.get(1).value().get().value();
    ASSERT_TRUE(c->exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 9, 1), (2, 9, 0)"));
    EXPECT_EQ(post("/api/library/tag-untagged?directory_id=1&other=x"), json({{"queued", 2}}));
    EXPECT_EQ(post("/api/library/tag-untagged"), json({{"queued", 3}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND payload LIKE '%library_id%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag'"), 5);
}

}  // namespace
}  // namespace mirrowdale::routes::maintenance
