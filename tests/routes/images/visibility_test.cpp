// Every route that reads or changes one image or a set of them answers an image of a directory
// the client may not see as one that does not exist, and changes nothing: a local-network
// client sees only local-network directories, and while family mode is locked every client, the
// host machine too, sees only family-safe ones. Zones other than the host machine are injected.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "routes/routes.hpp"
#include "server/auth/jwt.hpp"
#include "server/route_table.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::testing {
namespace {

// One request of the table: method, target and body for an image in a directory, and the
// directory a move would write into.
struct Subject {
    // Filled by position: image, directory, other, hash. Subject{id} leaves the rest zero or
    // empty, which is enough for bare().
    std::int64_t image = 0, directory = 0, other = 0;
    std::string hash;
};
// The route string serves twice: the coverage test compares it with the router's listing, and
// send() takes the method from it. Target and body are functions because the ids and hash are
// known only once a fixture has imported its pictures.
struct RouteCase {
    std::string route;  // "METHOD /template" as the route table lists it
    std::function<std::string(const Subject&)> target;
    std::function<std::string(const Subject&)> body;
};

// The result has to open the query string itself, since two cases append "&rating=r" and
// "&delete_file=true" straight after it.
std::string q(const Subject& s) { return MediaLibrary::query(s.directory); }
std::string none(const Subject&) { return ""; }
// The nested braces make an array of one object, so image 5 in directory 2 is sent as one entry
// that names both ids.
std::string located(const Subject& s) {
    return util::json{{"image_ids", {{{"image_id", s.image}, {"directory_id", s.directory}}}}}.dump();
}
// Sends the id alone, as in {"image_ids":[5]}, so the server has to find out by itself which
// directory holds the image.
std::string bare(const Subject& s) { return util::json{{"image_ids", {s.image}}}.dump(); }

// Builds the whole table anew on each call. The helpers return lambdas that capture their text by
// value, so the cases stay valid after this function returns. Parts such as {image_id} in the
// route are literal text; the real ids appear only in the target.
std::vector<RouteCase> route_cases() {
    // Puts no directory in the target; the cases that use it name the directory in the body.
    auto image = [](std::string tail) {
        return [tail](const Subject& s) { return fmt::format("/api/images/{}{}", s.image, tail); };
    };
    auto with_query = [](std::string tail) {
        return [tail](const Subject& s) { return fmt::format("/api/images/{}{}{}", s.image, tail, q(s)); };
    };
    // Like with_query, but the query also carries the hash of the image's file.
    auto with_hash = [](std::string tail) {
        return [tail](const Subject& s) {
            return fmt::format("/api/images/{}{}{}", s.image, tail, MediaLibrary::query(s.directory, s.hash));
        };
    };
    auto preview_query = [](const Subject& s) {
        return fmt::format(
            "/api/images/{}/preview?library_id=primary&directory_id={}&adjustment_hash=a&preview_key=b"
            "&source_file_hash={}",
            s.image, s.directory, s.hash);
    };
    // For routes whose path names no image; the Subject then reaches the server through the body
    // alone.
    auto fixed = [](std::string target) { return [target](const Subject&) { return target; }; };
    auto directory_body = [](const Subject& s) { return util::json{{"directory_id", s.directory}}.dump(); };
    // Sends the hash recorded for the image, so a refusal cannot be put down to an outdated hash.
    auto adjustment = [](const Subject& s) {
        return util::json{{"brightness", 20}, {"contrast", 0}, {"gamma", 0}, {"expected_file_hash", s.hash}}.dump();
    };
    // The coverage test holds this list to the route table in both directions. A new route under
    // the prefixes in names_images() needs a row here, spelled exactly as the router lists it.
    return {
        {"GET /api/images/{image_id}", with_query(""), none},
        {"GET /api/images/{image_id}/file", with_query("/file"), none},
        {"GET /api/images/{image_id}/thumbnail", with_query("/thumbnail"), none},
        {"GET /api/images/{image_id}/preview-frames", with_hash("/preview-frames"), none},
        {"GET /api/images/{image_id}/preview-frame/{frame_index}", with_hash("/preview-frame/0"), none},
        {"POST /api/images/{image_id}/preview-adjust", with_query("/preview-adjust"),
         [](const Subject&) { return R"({"brightness":20,"contrast":0,"gamma":0})"; }},
        {"GET /api/images/{image_id}/preview", preview_query, none},
        {"DELETE /api/images/{image_id}/preview", preview_query, none},
        {"PATCH /api/images/{image_id}/rating",
         [](const Subject& s) { return fmt::format("/api/images/{}/rating{}&rating=r", s.image, q(s)); }, none},
        {"POST /api/images/{image_id}/favorite", with_query("/favorite"), none},
        {"PATCH /api/images/{image_id}/favorite", image("/favorite"),
         [](const Subject& s) {
             // Asks for true because the image starts at 0; a change that got through would show
             // in the is_favorite check of expect_all_refused.
             return util::json{{"is_favorite", true}, {"directory_id", s.directory}}.dump();
         }},
        {"POST /api/images/curation/unfavorite", fixed("/api/images/curation/unfavorite"),
         [](const Subject& s) {
             return util::json{{"items", {{{"image_id", s.image}, {"directory_id", s.directory}}}}}.dump();
         }},
        {"POST /api/images/batch/extract-metadata", fixed("/api/images/batch/extract-metadata"), located},
        {"POST /api/images/batch/age-detect", fixed("/api/images/batch/age-detect"), located},
        {"POST /api/images/batch/retag", fixed("/api/images/batch/retag"), located},
        {"POST /api/images/{image_id}/adjust", with_query("/adjust"), adjustment},
        {"POST /api/images/{image_id}/curation-restore", image("/curation-restore"), directory_body},
        {"POST /api/images/{image_id}/curation-discard", image("/curation-discard"), directory_body},
        {"POST /api/images/batch/move", fixed("/api/images/batch/move"),
         [](const Subject& s) {
             // The target is the subject's other directory. For the hidden image that is the shown
             // folder, so a move that got through would put h.png there, where expect_all_refused
             // looks for it.
             return util::json{{"image_ids", {{{"image_id", s.image}, {"directory_id", s.directory}}}},
                               {"target_directory_id", s.other}}
                 .dump();
         }},
        {"POST /api/images/batch/delete", fixed("/api/images/batch/delete"),
         [](const Subject& s) {
             // Asks for the file to go as well, so a deletion that got through would show on disk
             // and not only in the row count.
             return util::json{{"image_ids", {{{"image_id", s.image}, {"directory_id", s.directory}}}},
                               {"delete_files", true}}
                 .dump();
         }},
        {"DELETE /api/images/{image_id}",
         [](const Subject& s) { return fmt::format("/api/images/{}{}&delete_file=true", s.image, q(s)); }, none},
    };
}

// Gives "" unless the body is an object with a text detail, so a successful reply can be compared
// with a refusal's wording without a check of its own.
std::string detail_in(const http::Response& reply) {
    auto j = body_json(reply);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : "";
}

// Drops the method and judges the path: "GET /api/images/{image_id}/file" is covered, "POST
// /api/images/upload" is not. Without a space, find gives npos, adding 1 wraps to 0, and the whole
// string is kept.
bool names_images(const std::string& route) {
    auto path = route.substr(route.find(' ') + 1);
    return path.starts_with("/api/images/{image_id}") || path.starts_with("/api/images/batch/") ||
           path.starts_with("/api/images/curation/");
}

TEST(ImageVisibilityRoutes, TheTableCoversEveryRouteThatNamesImages) {
    server::Router router;
    routes::register_routes(router);
    std::set<std::string> covered;
    for (const auto& c : route_cases()) covered.insert(c.route);
    std::vector<std::string> missing;
    for (const auto& route : router.listing())
        if (names_images(route) && !covered.contains(route)) missing.push_back(route);
    // Sorted so that the failure message does not depend on the order of the listing.
    std::sort(missing.begin(), missing.end());
    EXPECT_TRUE(missing.empty()) << "routes without a visibility case: " << fmt::format("{}", fmt::join(missing, ", "));
    // The other direction matters as much: a case for a route that no longer exists could get its
    // 404 from the router, and expect_all_refused would take that for a proper refusal.
    for (const auto& route : covered) {
        auto all = router.listing();
        EXPECT_NE(std::find(all.begin(), all.end(), route), all.end()) << route << " is not in the route table";
    }
}

// Two watched folders, one shown and one hidden from the client under test; one picture in each.
class HiddenImages : public ::testing::Test {
protected:
    // Both pictures are imported before a test sets its flags or the lock, so the set-up does not
    // depend on the rules under test.
    void SetUp() override {
        hidden_dir = lib.add_directory("hidden");
        shown_dir = lib.add_directory("shown");
        make_picture(lib.folder("hidden") / "h.png");
        make_picture(lib.folder("shown") / "s.png", "testsrc2=size=160x120");
        hidden_image = lib.import(lib.folder("hidden") / "h.png", hidden_dir);
        shown_image = lib.import(lib.folder("shown") / "s.png", shown_dir);
        // Kept as the reference for the later check that no adjustment or deletion touched the
        // file.
        hidden_bytes = read_file(lib.folder("hidden") / "h.png");
        auto user = api.add_user("phone", "Password1", "local_network", true);
        // The token is valid for 3600 seconds, one hour from now, well beyond the length of a
        // test.
        lan_token = api.token_for(server::Claims{user, "phone", "local_network", true,
                                                 server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    }

    // Writes both flags straight to the row, so each test states the full visibility of the
    // directory and changes no other one.
    void set_flags(std::int64_t directory, int family_safe, int lan_visible) {
        api.exec(fmt::format("UPDATE watch_directories SET family_safe = {}, lan_visible = {} WHERE id = {}",
                             family_safe, lan_visible, directory));
    }

    // Turns a table row into a request: "PATCH /api/images/..." gives the method PATCH, and a
    // content type is added only when there is a body. The peer address decides which zone the
    // client is in.
    http::Response send(const RouteCase& c, const Subject& s, const std::string& peer, bool with_token) {
        auto method = c.route.substr(0, c.route.find(' '));
        std::vector<std::pair<std::string, std::string>> headers;
        if (with_token) headers.emplace_back("authorization", "Bearer " + lan_token);
        auto body = c.body(s);
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return api.send({method, c.target(s), peer, headers, body});
    }

    // Every case on the hidden image is refused as not found, and the image is left as it was.
    void expect_all_refused(const std::string& peer, bool with_token, const std::string& who) {
        // The move's target is the shown folder, so only the hidden image itself can be the reason
        // for a refusal.
        Subject hidden{hidden_image, hidden_dir, shown_dir, lib.hash_of(hidden_dir, hidden_image)};
        for (const auto& c : route_cases()) {
            auto reply = send(c, hidden, peer, with_token);
            // Each route's own words for an image that is not there.
            EXPECT_EQ(reply.status, 404u) << who << ": " << c.route << ": " << body_text(reply);
        }
        // A bare id that only a hidden directory holds, and a move of a shown image into it.
        auto bare_reply = api.send(
            {"POST", "/api/images/batch/retag", peer,
             with_token ? std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + lan_token},
                                                                           {"content-type", "application/json"}}
                        : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}},
             bare(hidden)});
        EXPECT_EQ(bare_reply.status, 404u) << who << ": " << body_text(bare_reply);
        // The reverse of the cases above: the client may see the image but not the target, so the
        // answer has to speak of the target directory.
        Subject into_hidden{shown_image, shown_dir, hidden_dir, lib.hash_of(shown_dir, shown_image)};
        const auto cases = route_cases();
        auto move = std::find_if(cases.begin(), cases.end(),
                                 [](const RouteCase& c) { return c.route == "POST /api/images/batch/move"; });
        // Keeps *move from reading past the end. ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_NE(move, cases.end());
        auto moved = send(*move, into_hidden, peer, with_token);
        EXPECT_EQ(moved.status, 404u) << who << ": " << body_text(moved);
        EXPECT_EQ(detail_in(moved), "Target directory not found");

        // From here on, the state is compared with that before the requests: file bytes for adjust
        // and delete, both folders for the moves, then the favourite flag, the row count and the
        // recorded hash.
        EXPECT_EQ(read_file(lib.folder("hidden") / "h.png"), hidden_bytes) << who;
        EXPECT_FALSE(std::filesystem::exists(lib.folder("shown") / "h.png")) << who;
        EXPECT_TRUE(std::filesystem::exists(lib.folder("shown") / "s.png")) << who;
        EXPECT_EQ(lib.integer(hidden_dir, fmt::format("SELECT is_favorite FROM images WHERE id = {}", hidden_image)),
                  0);
        EXPECT_EQ(lib.integer(hidden_dir, "SELECT COUNT(*) FROM images"), 1) << who;
        EXPECT_EQ(lib.hash_of(hidden_dir, hidden_image), hidden.hash) << who;
        std::error_code ec;
        const auto previews = lib.library().root / "preview_cache";
        // The cache folder may never have been created, which is as good as empty. The exists test
        // comes first because is_empty on a folder that is not there reports an error and gives
        // false.
        EXPECT_TRUE(!std::filesystem::exists(previews, ec) || std::filesystem::is_empty(previews, ec)) << who;
    }

    ApiHarness api;
    MediaLibrary lib{api.state()};
    std::int64_t hidden_dir = 0, shown_dir = 0, hidden_image = 0, shown_image = 0;
    std::string hidden_bytes, lan_token;
};

TEST_F(HiddenImages, ALocalNetworkClientReachesNoImageOfADirectoryHiddenFromTheNetwork) {
    // Family-safe but not shown to the network, so lan_visible is the only flag that can hide it.
    set_flags(hidden_dir, 1, 0);
    expect_all_refused("192.168.1.20", true, "local network");
}

TEST_F(HiddenImages, WhileLockedNoClientReachesAnImageThatIsNotFamilySafe) {
    // The other way round: visible on the network but not family-safe, so only the lock hides it.
    set_flags(hidden_dir, 0, 1);
    api.state()->family_mode_locked.store(true);
    expect_all_refused("192.168.1.20", true, "local network, locked");
    // The host machine sends no token. This second round is meaningful because the first one has
    // checked that the image is unchanged.
    expect_all_refused("127.0.0.1", false, "host machine, locked");
}

// A hidden directory's database that fails while asked about a bare id is a database error, never
// a "not there" that would let the request through to the image.
TEST_F(HiddenImages, AHiddenDirectoryThatCannotBeAskedIsADatabaseError) {
    set_flags(hidden_dir, 1, 0);
    // Only the hidden image's own row fails when read. The request below names no directory, so
    // the server cannot answer it without asking this database.
    fail_reading(lib.dir_db(hidden_dir), "images", "id", fmt::format("id = {}", hidden_image));
    auto reply = api.send({"POST",
                           "/api/images/batch/retag",
                           "192.168.1.20",
                           {{"authorization", "Bearer " + lan_token}, {"content-type", "application/json"}},
                           bare(Subject{hidden_image})});
    EXPECT_EQ(reply.status, 500u) << body_text(reply);
    EXPECT_EQ(detail_in(reply), "Database error: malformed JSON");
}

TEST_F(HiddenImages, TheSameRequestsReachAnImageTheClientMaySee) {
    // The hidden directory is closed on both counts while the other stays open, so hiding must
    // work per directory. This is the counterpart of the tests above, which a server answering 404
    // to everything would pass.
    set_flags(hidden_dir, 0, 0);
    api.state()->family_mode_locked.store(true);
    Subject shown{shown_image, shown_dir, shown_dir, lib.hash_of(shown_dir, shown_image)};
    // The cases run in table order against one image, and those that delete it stand last, so the
    // earlier ones still find it.
    for (const auto& c : route_cases()) {
        auto reply = send(c, shown, "192.168.1.20", true);
        auto detail = detail_in(reply);
        // Only the wording of a visibility refusal is ruled out. The status is not checked, as a
        // route may still turn the request down for a reason of its own.
        EXPECT_NE(detail, "Directory not found") << c.route;
        EXPECT_NE(detail, "Target directory not found") << c.route;
    }
}

}  // namespace
}  // namespace mirrowdale::testing
