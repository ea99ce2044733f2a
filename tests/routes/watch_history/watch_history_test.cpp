// Watch positions through the real router on real SQLite files: saving and reading by locator,
// the completion rule, legacy rows adopted atomically, locator searches that never create a
// database, and the continue-watching list filtered by client zone across directories.

#include <gtest/gtest.h>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/broadcast_channel.hpp"

namespace mirrowdale::routes::watch_history {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::body_text;
using util::json;

// Each test sends requests to the watch-history routes through one API harness, then checks the
// answer, the stored rows or the published events. The fixture seeds the primary library with two
// directories of opposite visibility and images placed so that a bare id resolves to one
// directory, or to two. Positions normally enter through save() and come back through get(). Tests
// that need fixed timestamps, rows without a locator or a failing statement write to the database
// directly with h.exec. The harness and the token cache are members, so every test starts from
// newly seeded state.
class WatchHistory : public ::testing::Test {
protected:
    void SetUp() override {
        // Directories 1 and 2 are watched; image 5 is in both, image 7 only in 2, image 8 only in 1.
        h.exec(
            "INSERT INTO watch_directories (id, path, lan_visible, public_access, family_safe) VALUES "
            "(1, '/m/one', 1, 0, 1), (2, '/m/two', 0, 1, 0)");
        add_image(1, 5);
        add_image(2, 5);
        add_image(2, 7);
        add_image(1, 8);
    }
    const db::Library& primary() { return *h.state()->libraries->primary(); }
    std::string uuid() { return primary().uuid; }
    // An assertion failing in this void helper returns from the helper alone, so the calling test
    // carries on. The hash is built from directory and id: image 5 gets 'h1-5' in directory 1 and
    // 'h2-5' in directory 2, which keeps the two copies distinct.
    void add_image(std::int64_t directory, std::int64_t id, const db::Library* library = nullptr) {
        auto pool = db::get_directory_db((library ? *library : primary()).directory_dbs, directory);
        ASSERT_TRUE(pool) << pool.error();
        auto connection = pool->get();
        ASSERT_TRUE(connection->get()
                        .exec(fmt::format("INSERT INTO images (id, filename, file_hash) VALUES ({0}, 'v{0}.mp4', "
                                          "'h{1}-{0}')",
                                          id, directory))
                        .has_value());
    }
    // The target is whatever follows the route prefix, query string included, so a caller can pass
    // "5?directory_id=2" to put the locator in the URL and other locator fields in the body.
    http::Response save(std::string target, const json& body, std::string peer = "127.0.0.1") {
        return h.send_json("POST", "/api/watch-history/" + target, body, peer);
    }
    // Clients away from the machine sign in; their zone comes from the injected peer address.
    http::Response get(std::string target, std::string peer = "127.0.0.1") {
        // Loopback requests go out without a token. Any other peer needs a user whose access level
        // fits its address: the 192.168. prefix gives local_network, everything else public.
        if (peer == "127.0.0.1") return h.send({"GET", "/api/watch-history/" + target, peer});
        const std::string level = peer.starts_with("192.168.") ? "local_network" : "public";
        // This is a reference into the map, so the assignment below fills the cache. The user for
        // a level is added on the first request only, and later requests from that zone reuse its
        // token.
        auto& token = tokens[level];
        if (token.empty()) {
            auto user = h.add_user("viewer-" + level, "Password1", level, false);
            token = h.token_for(server::Claims{user, "viewer-" + level, level, false, server::unix_now_seconds() + 3600,
                                               std::nullopt, std::nullopt});
        }
        return h.send({"GET", "/api/watch-history/" + target, peer, {{"authorization", "Bearer " + token}}, ""});
    }
    // Counts the table itself, so rows without a locator, finished rows and rows whose image is
    // gone are included even where the routes leave them out.
    std::int64_t rows() {
        auto connection = primary().pool.get();
        return *connection->get().query_int64("SELECT COUNT(*) FROM watch_history");
    }
    testing::ApiHarness h;
    std::map<std::string, std::string> tokens;
};

// A position counts as completed from nine tenths of the duration: 108 of 120 is exactly 0.9 and
// completes, while 107.9 of 120 is about 0.899 and does not. Progress is not capped, so 150 of 120
// answers 1.25, and a zero duration answers 0 instead of dividing.
TEST_F(WatchHistory, SaveThenReadByLocatorWithTheCompletionRule) {
    struct Case {
        double position, duration, progress;
        bool completed;
    } cases[] = {{108, 120, 0.9, true},
                 {107.9, 120, 107.9 / 120, false},
                 {150, 120, 1.25, true},
                 {30, 0, 0.0, false},
                 {0, 120, 0.0, false}};
    for (const auto& c : cases) {
        auto r = save("7", {{"playback_position", c.position}, {"duration", c.duration}});
        ASSERT_EQ(r.status, 200u) << body_text(r);
        // The whole body is compared, so an extra or missing field fails too. The request names no
        // directory; 2 is found because image 7 exists only there.
        EXPECT_EQ(body_json(r), (json{{"image_id", 7},
                                      {"library_id", uuid()},
                                      {"directory_id", 2},
                                      {"playback_position", c.position},
                                      {"duration", c.duration},
                                      {"progress", c.progress},
                                      {"completed", c.completed}}));
        // The save answered with the library's uuid, yet the alias "primary" reads the same row
        // back.
        auto read = body_json(get("7?directory_id=2&library_id=primary"));
        EXPECT_EQ(read["playback_position"], c.position);
        EXPECT_EQ(read["completed"], c.completed) << c.position;
        EXPECT_TRUE(read["last_watched"].is_string());
    }
    EXPECT_EQ(rows(), 1) << "every save of one locator overwrites its row";

    // `position` names the same field; both at once is a duplicate.
    EXPECT_EQ(body_json(save("7", {{"position", 30}, {"duration", 60}}))["playback_position"], 30.0);
    EXPECT_EQ(save("7", {{"position", 30}, {"playback_position", 31}}).status, 422u);
    // An explicit null is refused, unlike a field that is left out, which the empty body below
    // shows to be accepted.
    EXPECT_EQ(save("7", {{"playback_position", nullptr}}).status, 422u);
    // Nothing to remember: skipped, nothing written.
    auto skipped = save("8", json::object());
    // A skipped save answers without library_id and directory_id and carries the skipped flag,
    // which tells it apart from a stored position of zero.
    EXPECT_EQ(body_json(skipped),
              json::parse(R"({"completed":false,"duration":0.0,"image_id":8,"playback_position":0.0,)"
                          R"("progress":0.0,"skipped":true})"));
    EXPECT_EQ(rows(), 1);
}

// Other clients' Continue Watching follows positions through the library's event stream.
TEST_F(WatchHistory, EveryStoredOrForgottenPositionIsAnnounced) {
    // Subscribing comes before the first save so that its event is received. The reads below do
    // not wait, so they also rely on a route publishing its event before it answers.
    auto subscriber = h.state()->events->library_events.subscribe();
    auto next_data = [&]() -> json {
        auto got = subscriber.try_receive();
        // The null pointer becomes a JSON null, which is how the skipped save is recognised as
        // having sent nothing.
        if (got.kind != util::Received::Kind::Frame) return nullptr;
        const std::string& frame = *got.frame;
        // Cuts the event-stream framing off the payload: six characters of "data: " in front and
        // the two newlines at the end, eight in all.
        auto body = json::parse(frame.substr(6, frame.size() - 8));
        EXPECT_EQ(body["type"], "image_updated");
        return body["data"];
    };
    ASSERT_EQ(save("7", {{"playback_position", 30}, {"duration", 60}}).status, 200u);
    EXPECT_EQ(next_data(),
              (json{{"image_id", 7},
                    {"directory_id", 2},
                    {"library_id", uuid()},
                    {"watch_history", {{"playback_position", 30.0}, {"duration", 60.0}, {"completed", false}}}}));
    ASSERT_EQ(save("8", json::object()).status, 200u);
    EXPECT_EQ(next_data(), nullptr) << "a skipped save changes nothing";
    ASSERT_EQ(h.send({"DELETE", "/api/watch-history/7?directory_id=2", "127.0.0.1"}).status, 200u);
    // A forgotten position keeps its full locator and sends null in place of the position, so a
    // listener knows which entry to drop. The library is filled in although the request named only
    // the directory.
    EXPECT_EQ(next_data(),
              (json{{"image_id", 7}, {"directory_id", 2}, {"library_id", uuid()}, {"watch_history", nullptr}}));
    // Clearing the whole history sends one event with every locator field null, not one event for
    // each row.
    ASSERT_EQ(h.send({"DELETE", "/api/watch-history", "127.0.0.1"}).status, 200u);
    EXPECT_EQ(
        next_data(),
        (json{{"image_id", nullptr}, {"directory_id", nullptr}, {"library_id", nullptr}, {"watch_history", nullptr}}));
}

TEST_F(WatchHistory, LocatorsMustBeUniqueAndAgree) {
    // Image 5 is in two directories: without a directory it is nowhere in particular.
    auto ambiguous = save("5", {{"playback_position", 10}, {"duration", 100}});
    EXPECT_EQ(ambiguous.status, 404u);
    EXPECT_EQ(body_json(ambiguous)["detail"], "Image 5 was not found at the requested watch-history locator");
    // The directory may come from the query, as here, or from the body, as in the next save. Each
    // resolves the ambiguity, and the two positions are kept apart because the directory is part
    // of the locator.
    EXPECT_EQ(body_json(save("5?directory_id=2", {{"playback_position", 10}, {"duration", 100}}))["directory_id"], 2);
    EXPECT_EQ(body_json(save("5", {{"playback_position", 11}, {"duration", 100}, {"directory_id", 1}}))["directory_id"],
              1);
    EXPECT_EQ(rows(), 2);

    // Both the directories and the libraries disagree here, and the answer names the directory, so
    // that check comes first. Neither 3 nor 4 was set up, yet the mismatch is reported and not a
    // missing image.
    auto directories = save("5?directory_id=3&library_id=primary",
                            {{"playback_position", 1}, {"directory_id", 4}, {"library_id", uuid()}});
    EXPECT_EQ(body_json(directories)["detail"], "Watch history directory locator does not match request body");
    // The two library values are compared as written: "primary" and the uuid name the same library
    // and still count as a mismatch.
    auto libraries = save("5?library_id=primary", {{"playback_position", 1}, {"library_id", uuid()}});
    EXPECT_EQ(body_json(libraries)["detail"], "Watch history library locator does not match request body");

    // Reading a locator with nothing stored answers zeros; deleting it answers 404.
    auto empty = get("8");
    EXPECT_EQ(empty.status, 200u);
    // The image exists, so the answer is a complete locator with zeros, and the null last_watched
    // is what shows that nothing was stored.
    EXPECT_EQ(body_json(empty), (json{{"image_id", 8},
                                      {"library_id", uuid()},
                                      {"directory_id", 1},
                                      {"playback_position", 0.0},
                                      {"duration", 0.0},
                                      {"progress", 0.0},
                                      {"completed", false},
                                      {"last_watched", nullptr}}));
    auto none = h.send({"DELETE", "/api/watch-history/8"});
    EXPECT_EQ(body_json(none)["detail"], "No watch history for image 8");
    // An ambiguous image is a missing one for reads as well, with a shorter message than a save
    // gives.
    EXPECT_EQ(body_json(get("5"))["detail"], "Image 5 was not found");
}

TEST_F(WatchHistory, UnknownDirectoryIdsCreateNoDatabase) {
    const fs::path folder = primary().directory_dbs.directories_folder();
    // Image 5 exists in directories 1 and 2, so the 404 comes from the unknown directory and not
    // from an unknown image.
    EXPECT_EQ(save("5?directory_id=99", {{"playback_position", 10}, {"duration", 100}}).status, 404u);
    EXPECT_EQ(get("5?directory_id=98").status, 404u);
    EXPECT_FALSE(fs::exists(folder / "99.db"));
    EXPECT_FALSE(fs::exists(folder / "98.db"));
    // A full locator deletes without looking for the image, still creating nothing.
    EXPECT_EQ(body_json(h.send({"DELETE", "/api/watch-history/5?library_id=primary&directory_id=9"}))["detail"],
              "No watch history for image 5");
    EXPECT_FALSE(fs::exists(folder / "9.db"));
    // The library is resolved before the row is looked for, so an unknown library gets its own
    // message even when the locator is complete.
    EXPECT_EQ(body_json(h.send({"DELETE", "/api/watch-history/5?library_id=nope&directory_id=9"}))["detail"],
              "Library nope was not found");
}

TEST_F(WatchHistory, LegacyRowsAreReadAndAdoptedInOneStep) {
    // Written before locators existed: no library, no directory.  Image 7 is only in directory 2.
    h.exec("INSERT INTO watch_history (image_id, playback_position, duration) VALUES (7, 40, 100)");
    // The stored row has neither library nor directory; the answer fills in both from the one
    // place where image 7 is found.
    auto read = body_json(get("7"));
    EXPECT_EQ(read["playback_position"], 40.0);
    EXPECT_EQ(read["library_id"], uuid());
    EXPECT_EQ(read["directory_id"], 2);

    // A save whose write fails keeps the legacy row: the adoption is undone with it.
    h.exec("CREATE TRIGGER refuse BEFORE INSERT ON watch_history BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The trigger aborts inserts but not deletes. If the legacy row were removed outside the
    // transaction of the failing insert, the read below would find 0 and not 40.
    auto failed = save("7", {{"playback_position", 50}, {"duration", 100}});
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(body_json(get("7"))["playback_position"], 40.0) << "the stored position survives a failed save";
    h.exec("DROP TRIGGER refuse");

    ASSERT_EQ(save("7", {{"playback_position", 50}, {"duration", 100}}).status, 200u);
    // Two rows here would mean that the save had added a located row beside the legacy one.
    EXPECT_EQ(rows(), 1) << "the legacy row made way for the located one";
    EXPECT_EQ(body_json(get("7"))["playback_position"], 50.0);
    // A legacy row of an ambiguous image belongs to no locator and is left alone.
    h.exec("INSERT INTO watch_history (image_id, playback_position, duration) VALUES (5, 10, 100)");
    EXPECT_EQ(body_json(get("5?directory_id=1"))["playback_position"], 0.0);

    // Clearing counts both remaining rows: the located one of image 7 and the legacy one of image
    // 5, which no locator could reach.
    auto cleared = h.send({"DELETE", "/api/watch-history"});
    EXPECT_EQ(body_json(cleared), json::parse(R"({"deleted":2,"success":true})"));
}

TEST_F(WatchHistory, ContinueWatchingNewestFirstAndOnlyWhatTheClientMaySee) {
    EXPECT_EQ(body_json(get("continue-watching")), json::parse(R"({"items":[],"total":0})"));
    // Oldest to newest: image 8 in directory 1, 7 in directory 2, 5 in directory 2; 5 in 1 is done.
    h.exec(fmt::format(
        "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, completed, "
        "last_watched) VALUES ('{0}', 1, 8, 10, 100, 0, '2026-01-01 00:00:01'), ('{0}', 2, 7, 20, 100, 0, "
        "'2026-01-01 00:00:02'), ('{0}', 2, 5, 30, 100, 0, '2026-01-01 00:00:03'), ('{0}', 1, 5, 95, 100, 1, "
        "'2026-01-01 00:00:04'), ('{0}', 1, 99, 5, 100, 0, '2026-01-01 00:00:05')",
        uuid()));
    // Returns the image ids in the order listed. It also checks that total equals the number of
    // items returned, so with a limit of 2 the total is 2 even though three positions qualify.
    auto ids = [&](std::string query, std::string peer = "127.0.0.1") {
        auto body = body_json(get("continue-watching" + query, peer));
        std::vector<std::int64_t> out;
        for (const auto& item : body["items"]) out.push_back(item["image_id"].get<std::int64_t>());
        EXPECT_EQ(body["total"], out.size());
        return out;
    };
    using V = std::vector<std::int64_t>;
    // The row of image 5 in directory 1 is newer but completed, so the 5 listed first is the one
    // in directory 2.
    EXPECT_EQ(ids(""), (V{5, 7, 8})) << "image 99 is gone from its directory and left out";
    EXPECT_EQ(ids("?limit=2"), (V{5, 7}));
    // A limit below one is raised to one, so neither zero nor a negative number means an empty or
    // an unlimited list. Text that is not a number is an error.
    EXPECT_EQ(ids("?limit=0"), (V{5}));
    EXPECT_EQ(ids("?limit=-5"), (V{5}));
    EXPECT_EQ(get("continue-watching?limit=x").status, 400u);
    EXPECT_EQ(rows(), 5) << "listing changes nothing";

    // Directory 1 is visible on the local network, directory 2 publicly.
    EXPECT_EQ(ids("", "192.168.1.20"), (V{8}));
    // The two flags are independent: directory 2 is public but was left out for the local network
    // client above, since its lan_visible is 0.
    EXPECT_EQ(ids("", "203.0.113.9"), (V{5, 7}));
    // Family mode locked: only directory 1 is family safe, for every client.
    h.state()->family_mode_locked = true;
    // The loopback client passes the zone filter for both directories, so losing images 5 and 7
    // here is the work of the family lock alone.
    EXPECT_EQ(ids(""), (V{8}));
    h.state()->family_mode_locked = false;

    auto item = body_json(get("continue-watching?limit=1"))["items"][0];
    EXPECT_EQ(item, (json{{"image_id", 5},
                          {"library_id", uuid()},
                          {"directory_id", 2},
                          {"playback_position", 30.0},
                          {"duration", 100.0},
                          {"progress", 0.3},
                          {"completed", false},
                          {"last_watched", "2026-01-01 00:00:03"}}));
}

// A statement that fails while its rows are read is the database's error, never a shorter shelf.
TEST_F(WatchHistory, ContinueWatchingAnswersAStatementFailingWhileReadAsADatabaseError) {
    h.exec(fmt::format(
        "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, completed, "
        "last_watched) VALUES ('{0}', 1, 8, 10, 100, 0, '2026-01-01 00:00:01'), ('{0}', 2, 7, 20, 100, 0, "
        "'2026-01-01 00:00:02')",
        uuid()));
    // The table is swapped for a view of the same name, so the route's query still prepares.
    // json('x') raises its error only when the row of image 7 is evaluated; the row of image 8 is
    // readable.
    h.exec("ALTER TABLE watch_history RENAME TO stored_history");
    h.exec(
        "CREATE VIEW watch_history AS SELECT id, library_id, directory_id, image_id, playback_position, duration, "
        "completed, CASE WHEN image_id = 7 THEN json('x') ELSE last_watched END AS last_watched FROM stored_history");
    auto r = get("continue-watching");
    EXPECT_EQ(r.status, 500u) << body_text(r);
    EXPECT_EQ(body_json(r)["detail"], "Database error: malformed JSON");
}

// The legacy rows decide which rows belong to a locator: one that cannot be read fails the
// request rather than leaving the stored position out of the answer.
TEST_F(WatchHistory, ALegacyRowFailingWhileReadIsADatabaseError) {
    // Both rows lack a library and hold the same position, so the first read gives 40 whichever of
    // them is used. The view then breaks only the directory_id of row 1, and an answer taken from
    // row 2 would hide that.
    h.exec(
        "INSERT INTO watch_history (id, image_id, directory_id, playback_position, duration) VALUES "
        "(1, 7, NULL, 40, 100), (2, 7, 2, 40, 100)");
    EXPECT_EQ(body_json(get("7"))["playback_position"], 40.0);
    h.exec("ALTER TABLE watch_history RENAME TO stored_history");
    h.exec(
        "CREATE VIEW watch_history AS SELECT id, library_id, CASE WHEN id = 1 THEN json('x') ELSE directory_id END "
        "AS directory_id, image_id, playback_position, duration, completed, last_watched FROM stored_history");
    auto r = get("7");
    EXPECT_EQ(r.status, 500u) << body_text(r);
    EXPECT_EQ(body_json(r)["detail"], "Database error: malformed JSON");
}

TEST_F(WatchHistory, ContinueWatchingAcrossLibrariesAndLegacyRows) {
    testing::TempDir other{"mirrowdale-mounted"};
    auto mounted = db::open_library(other.path(), "Other");
    ASSERT_TRUE(mounted) << mounted.error();
    // The image goes in before registration, because the library is moved from on the next line
    // and must not be used through this variable afterwards.
    add_image(1, 42, &*mounted);
    const std::string other_uuid = h.state()->libraries->register_library(std::move(*mounted));

    ASSERT_EQ(save("42?library_id=" + other_uuid, {{"playback_position", 12}, {"duration", 100}}).status, 200u);
    // A legacy row of image 7 (only in directory 2) and one of image 5 (in two directories).
    h.exec(
        "INSERT INTO watch_history (image_id, playback_position, duration, last_watched) VALUES "
        "(7, 20, 100, '2000-01-01 00:00:00'), (5, 20, 100, '2000-01-01 00:00:01')");
    auto body = body_json(get("continue-watching"));
    // Three positions are stored and two are listed: image 42 and the legacy row of image 7. The
    // legacy row of image 5 is newer than that of image 7 but fits two directories, so it is left
    // out.
    ASSERT_EQ(body["total"], 2) << body.dump();
    // The save stamped image 42 with the current time, which puts it ahead of the legacy row dated
    // 2000.
    EXPECT_EQ(body["items"][0]["library_id"], other_uuid);
    EXPECT_EQ(body["items"][1]["image_id"], 7);
    EXPECT_EQ(body["items"][1]["directory_id"], 2);

    ASSERT_TRUE(h.state()->libraries->unmount_library(other_uuid));
    body = body_json(get("continue-watching"));
    EXPECT_EQ(body["total"], 1) << "a library that is not open lists nothing";
}

}  // namespace
}  // namespace mirrowdale::routes::watch_history
