// Adding a watched directory and asking for a scan, over real sockets: the rows, the directory's
// database and the queued tasks they leave, the refusals, and the clean retry after a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "routes/directories/care_fixture.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using util::json;

// An empty `content_type` sends no such header at all, which the scan route treats differently
// from a JSON type with an empty body. A reply that is not JSON gets a null `body`, so a
// plain-text refusal can only be compared through `text`.
Reply post(std::uint16_t port, const std::string& target, const std::string& body,
           std::string content_type = "application/json") {
    testing::HeaderList headers;
    if (!content_type.empty()) headers.emplace_back("content-type", content_type);
    auto reply = testing::http_call(port, testing::make_call("POST", target, headers, body));
    auto parsed = util::parse_json(reply.body);
    return {reply.status, parsed ? *parsed : json(nullptr), reply.body};
}

Reply add(std::uint16_t port, const json& body) { return post(port, "/api/directories", body.dump()); }

// GoogleTest builds a new fixture object for each test, so every test has its own media folder and
// server. The tests rely on this when they expect the first directory added to get id 1.
class CreateDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(media / "Holiday 2024");
        // The link gives the tests a second path to the same folder, to show that paths are
        // resolved on disk before they are stored or compared.
        fs::create_symlink(media / "Holiday 2024", media / "link");
        std::ofstream(media / "file.txt") << "x";
    }

    db::PooledConnection primary() { return server.state()->libraries->primary()->pool.get().value(); }

    // Tasks come back in id order, so `at(0)` is the one with the lowest id. The payload is parsed
    // rather than kept as text, so the tests compare its values and not how the stored JSON is
    // spaced.
    std::vector<json> tasks() {
        // Held in a local because the statement keeps reading through this connection until the
        // loop ends.
        auto connection = primary();
        auto s = connection->prepare("SELECT task_type, payload, priority, status FROM task_queue ORDER BY id").value();
        std::vector<json> out;
        while (s.step().value())
            out.push_back(json{{"type", s.column_string(0)}, {"payload", util::parse_json(s.column_text(1)).value()},
                               {"priority", s.column_int64(2)}, {"status", s.column_string(3)}});
        return out;
    }

    std::int64_t count(const std::string& sql) { return primary()->query_int64(sql).value(); }

    fs::path db_file(std::int64_t id) { return server.data_dir() / "directories" / fmt::format("{}.db", id); }

    // Declared before `server`, so it is destroyed after it: the server goes away while the
    // watched folder still exists.
    testing::TempDir media{"mirrowdale-media"};
    testing::RunningServer server;
};

TEST_F(CreateDirectoryTest, AddsRowDatabaseAndFirstScan) {
    // The temporary folder may itself lie behind a symbolic link, so the expected path is resolved
    // too and not just joined together.
    const std::string canonical = fs::canonical(media / "Holiday 2024").string();
    auto added = add(server.port(), {{"path", (media / "link").string()}});
    ASSERT_EQ(added.status, 200u) << added.text;
    // A symbolic link is stored and answered as its target, named after the target.
    EXPECT_EQ(added.body, json({{"id", 1}, {"message", "Directory added, initial scan queued"},
                                {"name", "Holiday 2024"}, {"path", canonical}}));
    auto connection = primary();
    auto row = connection->prepare(
        "SELECT path, name, enabled, recursive, auto_tag, auto_age_detect, created_at, metadata_format FROM watch_directories").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_string(0), canonical);
    // The request gave only a path, so columns 2 to 5 show the defaults: enabled, recursive and
    // auto_tag on, auto_age_detect off.
    EXPECT_EQ(row.column_int64(2), 1);
    EXPECT_EQ(row.column_int64(3), 1);
    EXPECT_EQ(row.column_int64(4), 1);
    EXPECT_EQ(row.column_int64(5), 0);
    // The time must be written with a `T` and the offset `+00:00`, with no fraction or one of
    // exactly 3, 6 or 9 digits. `2024-01-02T03:04:05.123+00:00` matches; the same time ending in
    // `Z`, or with the fraction `.12`, does not.
    EXPECT_TRUE(std::regex_match(row.column_string(6),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << row.column_string(6);
    EXPECT_TRUE(fs::exists(db_file(1)));

    auto queued = tasks();
    ASSERT_EQ(queued.size(), 1u);
    // The whole object is compared, so a payload key added or dropped by the route fails here, not
    // just a changed value.
    EXPECT_EQ(queued[0], json({{"type", "scan_directory"}, {"priority", 300}, {"status", "pending"},
                               {"payload", {{"directory_id", 1}, {"directory_path", canonical}, {"fast_import", true},
                                            {"library_id", server.state()->libraries->primary()->uuid},
                                            {"recursive", true}}}}));

    // The same folder in other written forms is the same folder.
    for (auto form : {canonical + "/", canonical + "/.", (media / "link" / "..").string() + "/Holiday 2024"}) {
        // On disk, `link/..` is the parent of the link's target, which is `media`, so adding
        // `/Holiday 2024` leads back to the stored path.
        EXPECT_EQ(add(server.port(), {{"path", form}}).body, detail("Directory already added")) << form;
    }
}

TEST_F(CreateDirectoryTest, NamesFlagsAndRefusals) {
    fs::create_directories(media / "b");
    // An empty name counts as a given name: it is stored as it is and not replaced by the folder
    // name `b`. Each flag is sent as the opposite of its default, so a flag that was ignored would
    // show.
    auto flags = add(server.port(), {{"path", (media / "b").string()}, {"name", ""}, {"recursive", false},
                                     {"auto_tag", false}, {"auto_age_detect", true}});
    ASSERT_EQ(flags.status, 200u) << flags.text;
    EXPECT_EQ(flags.body["name"], "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE name = '' AND recursive = 0 AND auto_tag = 0 "
                    "AND auto_age_detect = 1"), 1);
    EXPECT_EQ(tasks().at(0)["payload"]["recursive"], false);

    const std::string missing = (media / "nope").string(), file = (media / "file.txt").string();
    struct Case { json body; unsigned status; std::string text; };
    // The unknown library is paired with a folder that could otherwise be added, so the 404 can
    // only come from `library_id`. The NUL string is built with its length, 3, because without it
    // the literal would end at the NUL and add nothing to the path.
    const Case cases[] = {
        {{{"path", missing}}, 400, detail("Path does not exist: " + missing).dump()},
        {{{"path", file}}, 400, detail("Path is not a directory: " + file).dump()},
        {{{"path", "/"}}, 400, detail("Cannot watch the root directory: /").dump()},
        // Kernel file systems by their type, and the system's own folders.
        {{{"path", "/proc"}}, 400, detail("/proc is on a system file system (proc) and cannot be watched").dump()},
        {{{"path", "/sys/kernel"}},
         400,
         detail("/sys/kernel is on a system file system (sysfs) and cannot be watched").dump()},
        {{{"path", "/dev"}}, 400, detail("/dev is a system folder and cannot be watched").dump()},
        {{{"path", "/etc"}}, 400, detail("/etc is a system folder and cannot be watched").dump()},
        {{{"path", "/usr/share"}}, 400, detail("/usr/share is a system folder and cannot be watched").dump()},
        {{{"path", server.data_dir().string()}},
         400,
         detail("Cannot watch a library's data directory or a folder inside it: " + server.data_dir().string()).dump()},
        {{{"path", (server.data_dir() / "thumbnails").string()}},
         400,
         detail("Cannot watch a library's data directory or a folder inside it: " +
                (server.data_dir() / "thumbnails").string())
             .dump()},
        // Watching a folder above the data directory would import the library's own thumbnails.
        {{{"path", server.data_dir().parent_path().string()}},
         400,
         detail("Cannot watch a folder that contains a library's data directory: " +
                server.data_dir().parent_path().string())
             .dump()},
        {{{"path", (media / "Holiday 2024").string()}, {"library_id", "nope"}},
         404,
         detail("Library 'nope' not found or not mounted").dump()},
        // Cut at the NUL, the path would name the existing folder: it is refused instead.
        {{{"path", (media / "Holiday 2024").string() + std::string("\0/x", 3)}},
         400,
         "Invalid path: `path` holds a NUL character"},
    };
    for (const auto& c : cases) {
        auto reply = add(server.port(), c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // The raw text is compared because the NUL refusal is plain text, not a JSON `detail`
        // object.
        EXPECT_EQ(reply.text, c.text) << c.body;
    }
    // A null flag is refused, unlike a missing one, which takes its default.
    auto null_flag = add(server.port(), {{"path", (media / "Holiday 2024").string()}, {"recursive", nullptr}});
    EXPECT_EQ(null_flag.status, 422u);
    // The body also lacks a path, yet the answer is about the content type.
    EXPECT_EQ(post(server.port(), "/api/directories", "{}", "text/plain").status, 415u);
    // The one row is folder `b` from the start of the test, so none of the refused requests left a
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories"), 1);
}

TEST_F(CreateDirectoryTest, FailureAfterTheInsertLeavesNothingBehindSoARetryWorks) {
    const std::string folder = (media / "Holiday 2024").string();
    // The scan cannot be queued: the row and the new database file go again.
    primary()->exec("ALTER TABLE task_queue RENAME TO task_queue_away").value();
    auto failed = add(server.port(), {{"path", folder}});
    EXPECT_EQ(failed.status, 500u);
    // Only the prefix is checked; what follows it is left open.
    EXPECT_TRUE(failed.body["detail"].get<std::string>().starts_with("Database error: ")) << failed.text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories"), 0);
    EXPECT_FALSE(fs::exists(db_file(1)));
    primary()->exec("ALTER TABLE task_queue_away RENAME TO task_queue").value();

    auto retried = add(server.port(), {{"path", folder}});
    ASSERT_EQ(retried.status, 200u) << retried.text;
    // The failed attempt used up id 1 although its row is gone, so the retry gets id 2 and its
    // database is `2.db`. This also shows that the first attempt did get as far as the insert.
    EXPECT_EQ(retried.body["id"], 2);
    EXPECT_TRUE(fs::exists(db_file(2)));
    EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(CreateDirectoryTest, ScanRequestQueuesOnceAndChecksItsInputs) {
    auto added = add(server.port(), {{"path", (media / "Holiday 2024").string()}});
    ASSERT_EQ(added.status, 200u);
    // Drops the scan that adding the directory queued, so the table holds only what the requests
    // below put there.
    primary()->exec("DELETE FROM task_queue").value();

    auto first = post(server.port(), "/api/directories/1/scan", "", "");
    ASSERT_EQ(first.status, 200u) << first.text;
    EXPECT_EQ(first.body["message"], "Scan queued");
    EXPECT_TRUE(first.body["task_id"].is_number_integer());
    // This request asks for `clean_deleted` where the first did not. It is still taken as a
    // duplicate, and the waiting task keeps its own value, false, as checked below.
    auto second = post(server.port(), "/api/directories/1/scan?library_id=primary", R"({"clean_deleted":true})");
    // The refused second request says why it queued nothing.
    EXPECT_EQ(second.body, json({{"already_queued", true}, {"message", "Scan queued"}, {"task_id", nullptr}}));
    EXPECT_EQ(first.body["already_queued"], false);
    auto queued = tasks();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["priority"], 300);
    EXPECT_EQ(queued[0]["payload"]["clean_deleted"], false);
    // The five keys a first scan carries make six with `clean_deleted`.
    EXPECT_EQ(queued[0]["payload"].size(), 6u);

    primary()->exec("DELETE FROM task_queue").value();
    // An array body is read by position, its first element being `clean_deleted`. The queue is
    // emptied first, since a waiting scan would make this request a duplicate.
    EXPECT_EQ(post(server.port(), "/api/directories/1/scan", "[true]").status, 200u);
    EXPECT_EQ(tasks().at(0)["payload"]["clean_deleted"], true);

    // An empty `type` sends no content type. An empty body is accepted that way, as in the first
    // request, but is a 400 when the request claims to be JSON.
    struct Case { std::string target, body, type; unsigned status; };
    const Case cases[] = {
        {"/api/directories/1/scan", R"({"clean_deleted":null})", "application/json", 422},
        {"/api/directories/1/scan", "", "application/json", 400},
        {"/api/directories/1/scan", "{}", "text/plain", 415},
        {"/api/directories/9/scan", "[]", "application/json", 404},
        {"/api/directories/x/scan", "", "", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(post(server.port(), c.target, c.body, c.type).status, c.status) << c.target << c.body;

    // `remove_all` does not follow a symbolic link, so this removes only the link and the next
    // line removes the folder itself.
    fs::remove_all(media / "link");
    fs::remove_all(media / "Holiday 2024");
    // Without this the task queued by the `[true]` request would still be there, and the empty
    // queue at the end could not show that the refusal queued nothing.
    primary()->exec("DELETE FROM task_queue").value();
    auto gone = post(server.port(), "/api/directories/1/scan", "", "");
    EXPECT_EQ(gone.status, 400u);
    // The directory's row outlives its folder, so the refusal can name the stored path, the same
    // one the add answered with.
    EXPECT_EQ(gone.body, detail("Directory path does not exist on disk: " + added.body["path"].get<std::string>()));
    EXPECT_TRUE(tasks().empty());
}

}  // namespace
}  // namespace mirrowdale::routes::directories
