// A bare image id that one directory database holds while another directory's database cannot be
// opened: the id may name an image there too, so batch move, batch delete and watch history
// refuse it as ambiguous instead of taking the one they can read, and a locator that names the
// readable directory still works.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "routes/directories/import_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::unreadable_directory {
namespace {

namespace fs = std::filesystem;
using directories::add_directory;
using directories::eventually;
using directories::ffmpeg;
using directories::query_int;
using util::json;

testing::HttpReply send_json(std::uint16_t port, const std::string& method, const std::string& target,
                             const json& body) {
    return testing::http_call(port,
                              testing::make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

TEST(UnreadableDirectory, ABareIdIsRefusedAsAmbiguousWhileAnotherDirectoryCannotBeRead) {
    testing::TempDir media("mirrowdale-unreadable-media"), data("mirrowdale-unreadable-data");
    const fs::path folders[] = {media / "one", media / "two", media / "three"};
    // Directories 1 and 2 each hold an image of id 1; the third, the target, holds none.
    int hue = 0;
    for (const auto& folder : folders) fs::create_directories(folder);
    for (const auto& folder : {folders[0], folders[1]})
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -vf hue=h={}", 50 * ++hue),
                           folder / "a.png"));
    const fs::path library_db = data / "library.db";
    auto settled = [&](int scans) {
        return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") ==
                   0 &&
               query_int(library_db,
                         "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = "
                         "'completed'") >= scans;
    };
    {
        testing::ServerProcess server(data.path());
        for (const auto& folder : folders) ASSERT_EQ(add_directory(server.port(), folder).status, 200u);
        ASSERT_TRUE(eventually([&] { return settled(3); })) << server.output();
        server.kill();
    }
    for (int d = 1; d <= 2; ++d)
        ASSERT_EQ(query_int(data / "directories" / fmt::format("{}.db", d), "SELECT id FROM images"), 1);
    // Directory 2's database can no longer be opened: a folder stands where its file was.
    for (const char* suffix : {".db", ".db-wal", ".db-shm"})
        fs::remove(data / "directories" / fmt::format("2{}", suffix));
    fs::create_directories(data / "directories" / "2.db");

    testing::ServerProcess server(data.path());
    const auto port = server.port();
    auto moved = send_json(port, "POST", "/api/images/batch/move", {{"image_ids", {1}}, {"target_directory_id", 3}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    auto answer = json::parse(moved.body);
    EXPECT_EQ(answer["moved"], 0) << moved.body;
    ASSERT_EQ(answer["errors"].size(), 1u) << moved.body;
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find("ambiguous"), std::string::npos) << moved.body;
    EXPECT_TRUE(fs::exists(folders[0] / "a.png"));

    auto deleted = send_json(port, "POST", "/api/images/batch/delete", {{"image_ids", {1}}, {"delete_files", true}});
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_NE(deleted.body.find("ambiguous"), std::string::npos) << deleted.body;
    EXPECT_TRUE(fs::exists(folders[0] / "a.png"));
    EXPECT_EQ(query_int(data / "directories" / "1.db", "SELECT COUNT(*) FROM images"), 1);

    auto watched = send_json(port, "POST", "/api/watch-history/1", {{"playback_position", 3.0}, {"duration", 10.0}});
    EXPECT_EQ(watched.status, 404u) << watched.body;
    EXPECT_EQ(query_int(library_db, "SELECT COUNT(*) FROM watch_history"), 0);

    // Named by its directory, the image is no guess.
    auto located = send_json(port, "POST", "/api/watch-history/1",
                             {{"playback_position", 3.0}, {"duration", 10.0}, {"directory_id", 1}});
    EXPECT_EQ(located.status, 200u) << located.body;
    moved = send_json(port, "POST", "/api/images/batch/move",
                      {{"image_ids", {{{"image_id", 1}, {"directory_id", 1}}}}, {"target_directory_id", 3}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(json::parse(moved.body)["moved"], 1) << moved.body;
}

}  // namespace
}  // namespace mirrowdale::routes::unreadable_directory
