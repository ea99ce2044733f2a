// The library migration over the real server: a run over three directories followed on its event
// stream, a stopped run, the checks before a start, and verification, cleanup and source deletion
// afterwards, with real directory databases in a temporary library.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/events/events.hpp"
#include "support/event_stream_reader.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::migration {
namespace {

using namespace std::chrono_literals;
using util::json;

struct Image {
    std::string hash;
    std::vector<std::string> paths;
    std::vector<std::int64_t> tags;
    std::int64_t size = 100;
};

// A primary library with watched directories, their databases and tags, written through the
// product's own pools.
class Library {
public:
    explicit Library(testing::RunningServer& server) : server_(server) {
        exec_main("INSERT INTO tags (id, name) VALUES (1, 'cat'), (2, 'dog'), (3, 'bird')");
    }

    const db::Library& lib() const { return *server_.state()->libraries->primary(); }
    std::filesystem::path db_file(std::int64_t id) const {
        return lib().directory_dbs.directories_folder() / fmt::format("{}.db", id);
    }

    void exec_main(std::string_view sql) {
        auto c = lib().pool.get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->error_message();
    }
    std::int64_t main_count(std::string_view sql) {
        auto c = lib().pool.get();
        return (*c)->query_int64(sql).value_or(-1);
    }

    // A watched directory row whose folder exists (unless `path` is given) and, when `images` is
    // not null, its database holding them.
    void add_directory(std::int64_t id, std::optional<std::string> name, const std::vector<Image>* images,
                       std::optional<std::string> path = std::nullopt) {
        std::string folder = path.value_or((root_.path() / fmt::format("dir{}", id)).string());
        if (!path) std::filesystem::create_directories(folder);
        exec_main(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({}, '{}', {})", id, folder,
                              name ? fmt::format("'{}'", *name) : "NULL"));
        if (!images) return;
        for (const auto& image : *images) add_image(id, image);
    }

    void add_image(std::int64_t directory, const Image& image) {
        auto pool = db::get_directory_db(lib().directory_dbs, directory);
        ASSERT_TRUE(pool);
        auto c = pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(db::execute_bound(**c, "INSERT INTO images (filename, file_hash, file_size) VALUES (?1, ?2, ?3)",
                                      image.hash + ".jpg", image.hash, image.size));
        auto id = (*c)->last_insert_rowid();
        for (const auto& path : image.paths)
            ASSERT_TRUE(
                db::execute_bound(**c, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", id, path));
        for (auto tag : image.tags)
            ASSERT_TRUE(db::execute_bound(**c, "INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)", id, tag));
    }

    std::string folder(std::int64_t id) const { return (root_.path() / fmt::format("dir{}", id)).string(); }

private:
    testing::RunningServer& server_;
    testing::TempDir root_{"mirrowdale-watched"};
};

testing::HttpReply post(std::uint16_t port, std::string target, const json& body = json::object()) {
    return testing::http_call(
        port, testing::make_call("POST", std::move(target), {{"content-type", "application/json"}}, body.dump()));
}

json get_json(std::uint16_t port, std::string target) {
    return json::parse(testing::http_get(port, std::move(target)).body);
}

json wait_for_status(std::uint16_t port, std::string_view wanted) {
    json status;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        status = get_json(port, "/api/settings/migration/status");
        if (status["status"] == wanted) break;
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

// A stopped run winds down after its status already says cancelled; source deletion (here of no
// database at all) is refused until it has.
void wait_wound_down(std::uint16_t port) {
    // Generous: under a parallel sanitized run the copy that waited for the writer can take seconds.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (post(port, "/api/settings/migration/delete-source", {{"mode", "x"}, {"directory_ids", json::array()}})
                .status == 200u)
            return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the run did not end";
}

// The server notices a client gone only when it next writes to it; until then the waiting stream
// keeps the application state alive, so a test closes its stream and pushes frames until it ended.
void close_stream(std::optional<testing::EventStreamReader>& reader, testing::RunningServer& server) {
    reader.reset();
    auto& channel = server.state()->events->migration_events;
    for (int i = 0; i < 200 && channel.subscriber_count() > 0; ++i) {
        services::broadcast_event(channel, "bye", nullptr);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(channel.subscriber_count(), 0u);
}

std::vector<Image> images(std::string_view prefix, int count, std::int64_t tag = 1) {
    std::vector<Image> list;
    for (int i = 0; i < count; ++i)
        list.push_back({fmt::format("{}{}", prefix, i), {fmt::format("/media/{}{}.jpg", prefix, i)}, {tag}});
    return list;
}

TEST(Migration, ThreeDirectoriesCopiedWithProgressOnTheEventStream) {
    testing::RunningServer server;
    Library library(server);
    auto first = images("a", 2), second = images("b", 3, 2), third = images("c", 1, 3);
    // Content already copied from another directory is not copied again, but its file record and
    // tag links are added to the existing image.
    third.push_back({"a0", {"/media/elsewhere/a0.jpg"}, {3}});
    library.add_directory(1, "First", &first);
    library.add_directory(2, std::nullopt, &second);
    library.add_directory(3, "Third", &third);

    std::optional<testing::EventStreamReader> events;
    events.emplace(server.port(), "/api/settings/migration/events");
    ASSERT_EQ(events->status(), 200u);
    auto started = post(server.port(), "/api/settings/migration/start", {{"mode", "full"}, {"directory_ids", {99}}});
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(json::parse(started.body), json({{"success", true}, {"message", "Migration started"}}));

    auto begun = events->next_of_type("migration_started");
    ASSERT_TRUE(begun);
    EXPECT_EQ((*begun)["data"], json({{"mode", "full"}, {"directory_count", 3}}));
    auto done = events->next_of_type("migration_completed");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["data"], json({{"total_migrated", 7}, {"total_skipped", 1}, {"directories_completed", 3}}));

    std::vector<json> progress;
    for (const auto& e : events->seen())
        if (e["type"] == "migration_progress") progress.push_back(e["data"]);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], json({{"directory_id", 1},
                                 {"directory_name", "First"},
                                 {"total", 7},
                                 {"completed", 0},
                                 {"directories_completed", 0}}));
    EXPECT_EQ(progress[1]["directory_name"], "dir2");  // no name: the folder's last component
    EXPECT_EQ(progress[2]["completed"], 5);
    EXPECT_EQ(progress[2]["directories_completed"], 2);

    auto status = get_json(server.port(), "/api/settings/migration/status");
    EXPECT_EQ(status["status"], "completed");
    EXPECT_EQ(status["total"], 7);
    EXPECT_EQ(status["completed"], 7);
    EXPECT_EQ(status["directories_completed"], 3);
    EXPECT_TRUE(status["current_directory"].is_null());
    EXPECT_EQ(status["errors"], json::array());

    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM images"), 6);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_files"), 7);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_tags"), 7);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_tags t JOIN images i ON i.id = t.image_id "
                                 "WHERE i.file_hash = 'a0'"),
              2);
    EXPECT_EQ(library.main_count("SELECT watch_directory_id FROM image_files WHERE original_path = '/media/b1.jpg'"),
              2);
    // Each file record and tag link went to the image of its own content.
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id "
                                 "WHERE f.original_path LIKE '%/' || i.file_hash || '.jpg'"),
              7);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_tags t JOIN images i ON i.id = t.image_id "
                                 "WHERE t.tag_id = CASE substr(i.file_hash, 1, 1) WHEN 'b' THEN 2 WHEN 'c' THEN 3 "
                                 "ELSE (CASE WHEN t.tag_id = 3 THEN 3 ELSE 1 END) END"),
              7);

    // The counts alone cannot tell: one content in two directories is one image of the main database.
    auto verified = json::parse(post(server.port(), "/api/settings/migration/verify").body);
    EXPECT_EQ(verified["images_match"], false);
    EXPECT_EQ(verified["files_match"], true);
    EXPECT_EQ(verified["directory_dbs"], json({{"images", 7}, {"files", 7}, {"tags", 7}}));
    for (const auto& detail : verified["directory_details"]) EXPECT_EQ(detail["fully_migrated"], true) << detail;

    // A second run finds everything by its hash.
    ASSERT_EQ(post(server.port(), "/api/settings/migration/import/start", {{"mode", "anything"}}).status, 200u);
    auto again = events->next_of_type("migration_completed");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["data"]["total_skipped"], 7);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_files"), 7);

    auto deleted = json::parse(post(server.port(), "/api/settings/migration/delete-source", {{"mode", "x"}}).body);
    EXPECT_EQ(deleted, json({{"deleted", 3}, {"message", "Deleted 3 source database(s)"}, {"success", true}}));
    EXPECT_EQ(get_json(server.port(), "/api/settings/migration")["current_mode"], "main_db");
    close_stream(events, server);
}

TEST(Migration, StoppedRunEndsCancelledAndNextRunIsAdmittedOnceItWoundDown) {
    testing::RunningServer server;
    Library library(server);
    auto first = images("a", 3), second = images("b", 3);
    library.add_directory(1, "First", &first);
    library.add_directory(2, "Second", &second);
    EXPECT_EQ(post(server.port(), "/api/settings/migration/stop").status, 400u);

    std::optional<testing::EventStreamReader> events;
    events.emplace(server.port(), "/api/settings/migration/events");
    // Another writer holds the main database, so the run waits inside its first directory.
    auto blocker = library.lib().pool.get();
    ASSERT_TRUE(blocker);
    auto held = db::Transaction::begin(**blocker);
    ASSERT_TRUE(held);
    ASSERT_EQ(post(server.port(), "/api/settings/migration/start", {{"mode", "full"}}).status, 200u);
    ASSERT_TRUE(events->next_of_type("migration_progress"));

    auto twice = post(server.port(), "/api/settings/migration/start", {{"mode", "full"}});
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(json::parse(twice.body)["detail"], "A migration is already in progress");
    auto stop = post(server.port(), "/api/settings/migration/stop");
    ASSERT_EQ(stop.status, 200u);
    EXPECT_EQ(json::parse(stop.body)["message"], "Migration cancellation requested");
    auto error = events->next_of_type("migration_error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["data"]["error"], "Migration cancelled by user");
    EXPECT_EQ(post(server.port(), "/api/settings/migration/stop").status, 400u);
    ASSERT_TRUE(held->commit());

    // The run finishes the batch it was in and goes no further: the whole first batch when the
    // stop came while it waited for the lock, nothing when the stop came first (on a busy machine
    // the run may still be reading its source when the progress frame has already arrived).
    wait_wound_down(server.port());
    auto status = get_json(server.port(), "/api/settings/migration/status");
    EXPECT_EQ(status["status"], "cancelled");
    EXPECT_EQ(status["directories_completed"], 1);
    const auto copied = library.main_count("SELECT COUNT(*) FROM images");
    EXPECT_TRUE(copied == 3 || copied == 0) << copied;
    EXPECT_FALSE(events->next_of_type("migration_completed", 300ms));

    ASSERT_EQ(
        post(server.port(), "/api/settings/migration/start", {{"mode", "selective"}, {"directory_ids", {2}}}).status,
        200u);
    status = wait_for_status(server.port(), "completed");
    EXPECT_EQ(status["completed"], 3);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM images"), copied + 3);
    close_stream(events, server);
}

TEST(Migration, RunStoppedDuringItsLastDirectoryEndsCancelled) {
    testing::RunningServer server;
    Library library(server);
    auto first = images("a", 2);
    library.add_directory(1, "First", &first);
    std::optional<testing::EventStreamReader> events;
    events.emplace(server.port(), "/api/settings/migration/events");
    auto blocker = library.lib().pool.get();
    auto held = db::Transaction::begin(**blocker);
    ASSERT_TRUE(held);
    ASSERT_EQ(post(server.port(), "/api/settings/migration/start", {{"mode", "full"}}).status, 200u);
    ASSERT_TRUE(events->next_of_type("migration_progress"));
    ASSERT_EQ(post(server.port(), "/api/settings/migration/stop").status, 200u);
    ASSERT_TRUE(held->commit());
    wait_wound_down(server.port());
    auto status = get_json(server.port(), "/api/settings/migration/status");
    EXPECT_EQ(status["status"], "cancelled");
    EXPECT_FALSE(status["completed_at"].is_null());
    EXPECT_FALSE(events->next_of_type("migration_completed", 300ms));
    close_stream(events, server);
}

TEST(Migration, SourceDeletionKeepsEveryDatabaseTheMainDatabaseDoesNotHoldInFull) {
    testing::RunningServer server;
    Library library(server);
    auto copied = images("a", 2), never = images("b", 1), changed = images("c", 1);
    library.add_directory(1, "Copied", &copied);
    library.add_directory(2, "Never", &never);
    library.add_directory(3, "Changed", &changed);
    ASSERT_EQ(
        post(server.port(), "/api/settings/migration/start", {{"mode", "selective"}, {"directory_ids", {1, 3}}}).status,
        200u);
    wait_for_status(server.port(), "completed");
    // A tag link added after the copy is in directory 3 only.
    library.add_image(3, {"c-late", {"/media/c-late.jpg"}, {2}});

    // Directory 1 is copied in full, yet its database stays while the others are left: the library
    // reads the main database's images only once no directory database remains, so deleting it
    // would take its images out of the gallery and their marks with them. Asked for alone, the same.
    for (const json& body : {json{{"mode", "selective"}}, json{{"mode", "selective"}, {"directory_ids", {1}}}}) {
        auto reply = post(server.port(), "/api/settings/migration/delete-source", body);
        ASSERT_EQ(reply.status, 200u);
        auto answer = json::parse(reply.body);
        EXPECT_EQ(answer["deleted"], 0) << body;
        EXPECT_EQ(answer["success"], false) << body;
        const std::string errors = answer["errors"];
        EXPECT_NE(errors.find("Database for directory 1 was kept: directories 2, 3 still have databases of their "
                              "own, and the library reads its images from the main database only once every "
                              "directory is migrated and none is left"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(std::filesystem::exists(library.db_file(1))) << body;
        EXPECT_TRUE(std::filesystem::exists(library.db_file(2))) << body;
        EXPECT_TRUE(std::filesystem::exists(library.db_file(3))) << body;
        if (body.contains("directory_ids")) continue;
        EXPECT_EQ(answer["message"], "Deleted 0 database(s) with 3 error(s)");
        EXPECT_NE(
            errors.find("Database for directory 2 is not fully migrated: 1 images, 1 file records and 1 tag links"),
            std::string::npos)
            << errors;
        EXPECT_NE(errors.find("directory 3 is not fully migrated: 1 images"), std::string::npos) << errors;
    }

    // Verification tells the same per database.
    auto verified = json::parse(post(server.port(), "/api/settings/migration/verify").body);
    for (const auto& detail : verified["directory_details"])
        EXPECT_EQ(detail["fully_migrated"], detail["directory_id"] == 1) << detail;
}

TEST(Migration, ChecksAndReadsNeverCreateDirectoryDatabases) {
    testing::RunningServer server;
    Library library(server);
    auto some = images("a", 2);
    some[1].paths = {"/nowhere/gone.jpg"};
    library.add_directory(1, "Some", &some);
    std::filesystem::path sample = library.folder(1) + "/a0.jpg";
    // The first sampled file exists; the other is gone.
    library.add_image(1, {"present", {sample.string()}, {}});
    std::ofstream(sample) << "x";
    library.add_directory(2, "NoDatabase", nullptr);
    library.add_directory(3, std::nullopt, nullptr, "/media/photos/");

    auto listing = get_json(server.port(), "/api/settings/migration/directories")["directories"];
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0]["image_count"], 3);
    EXPECT_EQ(listing[0]["total_file_size"], 300);
    EXPECT_EQ(listing[0]["db_exists"], true);
    EXPECT_EQ(listing[1]["db_exists"], false);
    EXPECT_EQ(listing[2]["name"], "photos");
    EXPECT_EQ(listing[2]["path_exists"], false);

    struct Case {
        std::string target;
        json body;
        json expected;
    };
    const Case cases[] = {
        {"/api/settings/migration/validate",
         {{"mode", "selective"}},
         {{"errors", {"Selective mode requires at least one directory_id"}},
          {"estimated_size", 0},
          {"image_count", 0},
          {"valid", false}}},
        {"/api/settings/migration/validate",
         {{"mode", "selective"}, {"directory_ids", {1, 2, 3, 42}}},
         {{"directory_count", 4},
          {"errors",
           {"Directory 'Some': 2 of 3 sampled files are inaccessible",
            "Directory 'NoDatabase' (id=2) has no per-directory database",
            "Directory '/media/photos/' path does not exist: /media/photos/",
            "Directory '/media/photos/' (id=3) has no per-directory database",
            "Directory ID 42 not found in database"}},
          {"estimated_size", 300},
          {"image_count", 3},
          {"valid", false}}},
        {"/api/settings/migration/import/validate",
         {{"mode", "whatever"}, {"directory_ids", {3, 1}}},
         {{"directory_count", 2},
          {"errors",
           {"Directory 'photos' path does not exist: /media/photos/",
            "Directory 'photos' (id=3) has no per-directory database"}},
          {"estimated_size", 300},
          {"image_count", 3},
          {"valid", false}}},
    };
    for (const auto& c : cases) {
        auto reply = post(server.port(), c.target, c.body);
        EXPECT_EQ(reply.status, 200u) << c.body;
        EXPECT_EQ(json::parse(reply.body), c.expected) << c.body;
    }
    EXPECT_EQ(post(server.port(), "/api/settings/migration/validate", {{"mode", "sideways"}}).status, 422u);
    EXPECT_EQ(post(server.port(), "/api/settings/migration/start", {{"mode", "sideways"}}).status, 422u);

    // A run over a directory without a database, and one without a row, copies nothing and makes
    // no file.
    ASSERT_EQ(post(server.port(), "/api/settings/migration/start", {{"mode", "selective"}, {"directory_ids", {2, 77}}})
                  .status,
              200u);
    auto status = wait_for_status(server.port(), "completed");
    EXPECT_EQ(status["errors"], json::array({"Directory 77 not found, skipping"}));
    post(server.port(), "/api/settings/migration/verify");
    EXPECT_FALSE(std::filesystem::exists(library.db_file(2)));
    EXPECT_FALSE(std::filesystem::exists(library.db_file(3)));
    EXPECT_FALSE(std::filesystem::exists(library.db_file(77)));
}

// The directories a check or a listing covers are read whole: a row that cannot be read fails
// the call rather than leaving out the directories after it.
TEST(Migration, ADirectoryRowFailingWhileReadIsADatabaseError) {
    testing::RunningServer server;
    Library library(server);
    auto some = images("a", 1);
    library.add_directory(1, "One", &some);
    library.add_directory(2, "Two", &some);
    library.exec_main("ALTER TABLE watch_directories RENAME TO stored_directories");
    library.exec_main(
        "CREATE VIEW watch_directories AS SELECT CASE WHEN id = 2 THEN json('x') ELSE id END AS id, path, name FROM "
        "stored_directories");
    for (auto target : {"/api/settings/migration/validate", "/api/settings/migration/import/validate"}) {
        auto reply = post(server.port(), target, {{"mode", "full"}});
        EXPECT_EQ(reply.status, 500u) << target << ": " << reply.body;
        EXPECT_EQ(json::parse(reply.body)["detail"], "Database error: malformed JSON") << target;
    }
    auto listing = testing::http_get(server.port(), "/api/settings/migration/directories");
    EXPECT_EQ(listing.status, 500u) << listing.body;
}

TEST(Migration, CleanupRemovesCopiedImagesAndResetsTheRecord) {
    testing::RunningServer server;
    Library library(server);
    auto some = images("a", 3);
    library.add_directory(1, "Some", &some);
    auto overview = get_json(server.port(), "/api/settings/migration");
    EXPECT_EQ(overview, json({{"completed_at", nullptr},
                              {"current_mode", "per_directory"},
                              {"direction", "to_main_db"},
                              {"errors", json::array()},
                              {"progress", nullptr},
                              {"started_at", nullptr},
                              {"status", "idle"}}));
    ASSERT_EQ(post(server.port(), "/api/settings/migration/start", {{"mode", "full"}}).status, 200u);
    wait_for_status(server.port(), "completed");
    // An image of the main database's own, not in any directory, stays.
    library.exec_main("INSERT INTO images (filename, file_hash) VALUES ('own.jpg', 'own')");

    auto reply = post(server.port(), "/api/settings/migration/cleanup");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(
        json::parse(reply.body),
        json({{"message", "Cleaned up 3 migrated records from main database"}, {"removed", 3}, {"success", true}}));
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_files"), 0);
    EXPECT_EQ(library.main_count("SELECT COUNT(*) FROM image_tags"), 0);
    EXPECT_EQ(get_json(server.port(), "/api/settings/migration"), overview);
}

}  // namespace
}  // namespace mirrowdale::routes::migration
