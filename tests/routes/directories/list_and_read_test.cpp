// The directory list and the directory read over real sockets, on rows written straight into the
// primary library's database; the zones other than this machine are injected through the API
// harness, since a loopback socket can only ever be this machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/json_keys.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

using util::json;

// Runs `sql`, which may hold several statements, on a connection borrowed from the primary
// library's pool, so the rows land in the same database the running server reads. A failed ASSERT
// leaves only this helper: the test that called it is marked failed but carries on.
void exec(state::AppState& state, const std::string& sql) {
    auto connection = state->libraries->primary()->pool.get();
    ASSERT_TRUE(connection) << connection.error();
    auto done = connection->get().exec(sql);
    ASSERT_TRUE(done) << done.error() << " in " << sql;
}

// Checks the status without stopping the test, since ASSERT cannot be used in a function that
// returns a value. A body that is not JSON comes back as a JSON string, so a later comparison
// fails with the server's text in view.
json get_json(std::uint16_t port, const std::string& target, unsigned expected_status = 200) {
    auto reply = testing::http_get(port, target);
    EXPECT_EQ(reply.status, expected_status) << target << ": " << reply.body;
    auto parsed = util::parse_json(reply.body);
    return parsed ? *parsed : json(reply.body);
}

// Keeps the order of the reply, which the ordering checks rely on. Each name must be a string: a
// null one makes the conversion throw.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> names;
    for (const auto& d : list["directories"]) names.push_back(d["name"]);
    return names;
}

// Every test gets its own server and folders. The server is already up when SetUp swaps the table,
// so the requests of the tests meet the old column rules.
class DirectoryListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Of the paths in the rows below, only this folder is created, so it alone can answer
        // `path_exists` as true.
        std::filesystem::create_directories(folders / "img2");
        // A table of an old database, whose columns still take NULL, so the fallbacks show.
        exec(server.state(),
             "DROP TABLE watch_directories; CREATE TABLE watch_directories (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "path TEXT NOT NULL UNIQUE, name TEXT, enabled INTEGER DEFAULT 1, recursive INTEGER DEFAULT 1, "
             "auto_tag INTEGER DEFAULT 1, auto_age_detect INTEGER DEFAULT 0, last_scanned_at TEXT, created_at TEXT, "
             "comfyui_prompt_node_ids TEXT, comfyui_negative_node_ids TEXT, metadata_format TEXT DEFAULT 'auto', "
             "parent_path TEXT, public_access INTEGER DEFAULT 0, show_images INTEGER DEFAULT 1, "
             "show_videos INTEGER DEFAULT 1, family_safe INTEGER DEFAULT 1, lan_visible INTEGER DEFAULT 1, "
             "image_count INTEGER, tagged_count INTEGER, favorited_count INTEGER)");
        // Ids run against the expected order, so a list sorted by id would fail. Row 3 has no name
        // and a path ending in a slash, row 4 leaves its counts NULL and sets `metadata_format` to
        // NULL over the column's default, and row 5 keeps 'yes' as text because SQLite stores what
        // it cannot turn into a number unchanged.
        exec(server.state(),
             fmt::format("INSERT INTO watch_directories (id, path, name, image_count, tagged_count, favorited_count, "
                         "created_at) VALUES "
                         "(1, '{0}/img10', 'img10', 16, 1, 3, '2026-01-02T03:04:05.5+00:00'),"
                         "(2, '{0}/img2', 'img2', 3, 1, 2, '2026-01-02 03:04:05'),"
                         "(3, '{0}/Album/', NULL, 0, 5, 0, '2026-01-01 00:00:00');"
                         "INSERT INTO watch_directories (id, path, name, enabled, public_access, lan_visible, "
                         "family_safe, metadata_format) "
                         "VALUES (4, '/nowhere/x', 'x', 0, 1, 0, 0, NULL);"
                         // A row the list cannot read: text where a flag belongs.
                         "INSERT INTO watch_directories (id, path, name) VALUES (5, '/nowhere/bad', 'bad');"
                         "UPDATE watch_directories SET enabled = 'yes' WHERE id = 5;",
                         folders.path().string()));
    }

    // Declared before the server, so the folders are there before it starts and are removed only
    // after it is gone.
    testing::TempDir folders{"mirrowdale-folders"};
    testing::RunningServer server;
};

TEST_F(DirectoryListTest, ListsReadableRowsInNaturalOrderWithTheirRecord) {
    auto list = get_json(server.port(), "/api/directories");
    // Plain text order would put img10 before img2; natural order compares 2 with 10. "Album" is
    // taken from the last part of row 3's path, and the unreadable row 5 is left out without
    // failing the whole list.
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"Album", "img2", "img10", "x"}));

    const auto& album = list["directories"][0];
    EXPECT_EQ(album["path"], folders.path().string() + "/Album/");
    EXPECT_EQ(album["path_exists"], false);
    // Five tagged of zero images: the share is 0.0 rather than a division by zero.
    EXPECT_EQ(album["tagged_pct"], 0.0);
    const auto& img2 = list["directories"][1];
    EXPECT_EQ(img2["path_exists"], true);
    EXPECT_EQ(img2["created_at"], "2026-01-02 03:04:05");
    // 2 of 3 is 66.66…, given to one decimal.
    EXPECT_EQ(img2["favorited_pct"], 66.7);
    const auto& img10 = list["directories"][2];
    // 1 of 16 is exactly 6.25, so this pins the rounding of a half: upwards to 6.3, where rounding
    // to even would give 6.2.
    EXPECT_EQ(img10["tagged_pct"], 6.3);
    EXPECT_EQ(img10["library_id"], server.state()->libraries->primary()->uuid);
    EXPECT_EQ(img10["uses_per_directory_db"], true);
    EXPECT_EQ(img10["last_scanned_at"], nullptr);
    const auto& x = list["directories"][3];
    EXPECT_EQ(x["enabled"], false);
    EXPECT_EQ(x["metadata_format"], "auto");
    EXPECT_EQ(x["unavailable_count"], 0);
    EXPECT_EQ(x["unavailable_files"], json::array());
    EXPECT_EQ(x["skipped_count"], 0);
    EXPECT_EQ(x["skipped_files"], json::array());
    // Every field, in sorted order, as the system writes every object it builds.
    EXPECT_EQ(testing::keys_of(x),
              testing::words(
                  "auto_age_detect auto_tag created_at enabled family_safe favorited_count favorited_pct id "
                  "image_count lan_visible last_scanned_at library_id metadata_format name path path_exists "
                  "public_access recursive show_images show_videos skipped_count skipped_files tagged_count "
                  "tagged_pct unavailable_count unavailable_files uses_per_directory_db waiting_count waiting_files"));
    // The raw body is checked too, because a parsed object need not show the order in which the
    // keys were sent.
    auto text = testing::http_get(server.port(), "/api/directories").body;
    EXPECT_NE(text.find(R"({"auto_age_detect":false,"auto_tag":true,"created_at":)"), std::string::npos) << text;
}

TEST_F(DirectoryListTest, LibraryChoice) {
    const auto uuid = server.state()->libraries->primary()->uuid;
    auto all = get_json(server.port(), "/api/directories");
    EXPECT_EQ(get_json(server.port(), "/api/directories?library_id=primary"), all);
    EXPECT_EQ(get_json(server.port(), "/api/directories?library_id=" + uuid), all);
    // A parameter the route does not know is ignored.
    EXPECT_EQ(get_json(server.port(), "/api/directories?other=1"), all);
    // The word "primary" is matched with its case, so "Primary" is looked up as an unknown
    // library.
    EXPECT_EQ(get_json(server.port(), "/api/directories?library_id=Primary", 404),
              json({{"detail", "Library 'Primary' not found or not mounted"}}));
    // An empty value counts as a given id; it does not fall back to the primary library as a
    // missing parameter does.
    EXPECT_EQ(get_json(server.port(), "/api/directories?library_id=", 404),
              json({{"detail", "Library '' not found or not mounted"}}));
    // A repeated parameter is refused while the query is read, with plain text instead of a JSON
    // `detail`.
    auto twice = testing::http_get(server.port(), "/api/directories?library_id=a&library_id=b");
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `library_id`");
}

TEST_F(DirectoryListTest, ReadAnswersSettingsWithDefaultsForNulls) {
    // Row 2 is used because its folder exists; its NULLs must now come out as the defaults below.
    exec(server.state(),
         "UPDATE watch_directories SET public_access = NULL, show_images = NULL, show_videos = NULL, "
         "family_safe = NULL, lan_visible = NULL, metadata_format = NULL, name = NULL WHERE id = 2");
    auto detail = get_json(server.port(), "/api/directories/2");
    // The whole object is compared, so an extra field fails as surely as a missing one. Unlike the
    // list, the single read leaves a NULL name as null, and it carries no image counts,
    // percentages or `library_id`.
    EXPECT_EQ(detail, json({{"auto_age_detect", false},
                            {"auto_tag", true},
                            {"created_at", "2026-01-02 03:04:05"},
                            {"enabled", true},
                            {"family_safe", true},
                            {"id", 2},
                            {"lan_visible", true},
                            {"last_scanned_at", nullptr},
                            {"metadata_format", "auto"},
                            {"name", nullptr},
                            {"path", folders.path().string() + "/img2"},
                            {"path_exists", true},
                            {"public_access", false},
                            {"recursive", true},
                            {"show_images", true},
                            {"show_videos", true},
                            {"skipped_count", 0},
                            {"skipped_files", json::array()},
                            {"unavailable_count", 0},
                            {"unavailable_files", json::array()},
                            {"waiting_count", 0},
                            {"waiting_files", json::array()}}));
    EXPECT_EQ(get_json(server.port(), "/api/directories/3")["path_exists"], false);
    // A negative number is still a valid id, so it ends as not found, not as a bad URL.
    EXPECT_EQ(get_json(server.port(), "/api/directories/-4", 404), json({{"detail", "Directory not found"}}));
    // The row that the list passes over is an error when asked for by its id.
    auto bad = get_json(server.port(), "/api/directories/5", 500);
    EXPECT_TRUE(bad["detail"].get<std::string>().starts_with("Database error: ")) << bad;
    // Both the id and the library are wrong here; the 400 shows that the id is judged first.
    auto letters = testing::http_get(server.port(), "/api/directories/abc?library_id=nope");
    EXPECT_EQ(letters.status, 400u);
    EXPECT_TRUE(letters.body.starts_with("Invalid URL: ")) << letters.body;
    EXPECT_EQ(get_json(server.port(), "/api/directories/1?library_id=nope", 404),
              json({{"detail", "Library 'nope' not found or not mounted"}}));
}

// Zones and the family-mode lock, through injected peers.
TEST(DirectoryListZones, EachZoneSeesOnlyWhatItsFlagsAdmit) {
    testing::ApiHarness api;
    // Each row differs in what it admits: "lan" lacks public access, "hidden" lacks LAN visibility
    // as well, and "adult" is open to every zone but not family safe.
    api.exec(
        "INSERT INTO watch_directories (id, path, name, public_access, lan_visible, family_safe) VALUES "
        "(1, '/d/open', 'open', 1, 1, 1), (2, '/d/lan', 'lan', 0, 1, 1), (3, '/d/hidden', 'hidden', 0, 0, 1),"
        "(4, '/d/adult', 'adult', 1, 1, 0)");
    auto user = api.add_user("viewer", "Sunflower7", "public", false);
    // The token runs out an hour from now. The same one goes with every request, so only the peer
    // address and the lock can change the answer.
    auto token =
        api.token_for({user, "viewer", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    auto names = [&](const std::string& peer) {
        auto reply = api.send({"GET", "/api/directories", peer, {{"authorization", "Bearer " + token}}, ""});
        EXPECT_EQ(reply.status, 200u) << testing::body_text(reply);
        return names_of(testing::body_json(reply));
    };
    using Names = std::vector<std::string>;
    // This machine sees all four, even "hidden" with both zone flags off.
    EXPECT_EQ(names("127.0.0.1"), (Names{"adult", "hidden", "lan", "open"}));
    // A private network address needs `lan_visible`, so "hidden" drops out.
    EXPECT_EQ(names("192.168.1.20"), (Names{"adult", "lan", "open"}));
    // An outside address needs `public_access`, so "lan" drops out too.
    EXPECT_EQ(names("203.0.113.9"), (Names{"adult", "open"}));
    // Set straight on the shared state, between requests. From here "adult" must vanish in each
    // zone, this machine included, while the other names stay as they were.
    api.state()->family_mode_locked = true;
    EXPECT_EQ(names("127.0.0.1"), (Names{"hidden", "lan", "open"}));
    EXPECT_EQ(names("192.168.1.20"), (Names{"lan", "open"}));
    EXPECT_EQ(names("203.0.113.9"), (Names{"open"}));
}

}  // namespace
}  // namespace mirrowdale::routes::directories
