// The tag routes through the router, with the peer address injected where the zone matters
// (loopback sockets can only be the host machine), and once over a real socket.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/registry.hpp"
#include "server/auth/jwt.hpp"
#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {
namespace {

using util::json;

// The default peer of get(). credential() compares peers by their text, so a request from this one
// goes out without a token.
constexpr const char* kLocal = "127.0.0.1";
constexpr const char* kLan = "192.168.1.20";

// gtest builds a new fixture for each test, so the database, the family lock and the cached viewer
// token never carry over from one test to the next.
class TagRoutes : public ::testing::Test {
protected:
    const db::Library& library() { return *api.state()->libraries->primary(); }
    // Looks for the file itself, such as 3.db, instead of asking directory_dbs for a pool. image()
    // gets a usable database that way for a directory that had none, so asking would spoil the
    // check.
    bool has_database(std::int64_t directory) {
        return std::filesystem::exists(library().directory_dbs.directories_folder() / fmt::format("{}.db", directory));
    }
    // An image of a directory database with its rating and tag links.
    void image(std::int64_t directory, std::int64_t id, const std::string& rating, std::vector<std::int64_t> tags) {
        // An ASSERT here leaves only this helper, not the calling test. The test goes on with the
        // image missing and its later counts fail as well.
        auto pool = library().directory_dbs.get(directory);
        ASSERT_TRUE(pool) << pool.error();
        auto c = pool->get();
        ASSERT_TRUE(c);
        // The hash is built from both numbers, so images with the same id in two directories
        // differ: directory 1 with image 2 gives 1002, written as 00000000000003ea. This holds
        // while ids stay below 1000.
        ASSERT_TRUE(c->get().exec(fmt::format(
            "INSERT INTO images (id, filename, file_hash, rating) VALUES ({0}, 'f{0}.png', '{1:016x}', '{2}')", id,
            directory * 1000 + id, rating)));
        // The tag ids are those add_vocabulary() stores through the harness. The links live in the
        // directory's own database, so a count under the family lock has to bring the two
        // together.
        for (auto tag : tags)
            ASSERT_TRUE(c->get().exec(fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, {})", id, tag)));
    }
    // A client away from the host machine carries a viewer's credential, as access control asks.
    std::vector<std::pair<std::string, std::string>> credential(const char* peer) {
        if (std::string_view(peer) == kLocal) return {};
        // The account is added on the first request from another peer and its token reused after
        // that. It is public and cannot write, and the token lasts an hour, far longer than a
        // test.
        if (token.empty()) {
            auto user = api.add_user("viewer", "Sunflower7", "public", false);
            token = api.token_for({user, "viewer", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
        }
        return {{"authorization", "Bearer " + token}};
    }
    // Sends one request and checks its status, but goes on after a mismatch so that the caller's
    // own checks report too. The body comes back as JSON in either case.
    json get(const std::string& target, const char* peer = kLocal, unsigned status = 200) {
        auto r = api.send({"GET", target, peer, credential(peer), ""});
        EXPECT_EQ(r.status, status) << target << ": " << body_text(r);
        // A refused query string is answered in plain text, not as a detail object. Wrapping that
        // text in a JSON string lets callers compare it directly with a literal.
        if (r.headers.get("content-type").value_or("").find("json") == std::string::npos) return json(body_text(r));
        return body_json(r);
    }

    ApiHarness api;
    // Empty until the first request from a peer other than kLocal.
    std::string token;
};

// blue_eyes 5, eyes_closed 9, blue_sky 2, long_hair 1 (artist), x_only 4.
void add_vocabulary(ApiHarness& api) {
    // The dates do not follow the ids: blue_sky (3) is older than eyes_closed (2). Order by date,
    // by count and by name therefore all differ, and a test can tell which one a route used.
    api.exec(
        "INSERT INTO tags (id, name, category, post_count, created_at) VALUES "
        "(1, 'blue_eyes', 'general', 5, '2024-01-01 00:00:00'), (2, 'eyes_closed', 'general', 9, '2024-01-03 00:00:00'),"
        "(3, 'blue_sky', 'general', 2, '2024-01-02 00:00:00'), (4, 'long_hair', 'artist', 1, '2024-01-04 00:00:00'),"
        "(5, 'x_only', 'meta', 4, '2024-01-05 00:00:00')");
}

std::vector<std::string> names(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["name"]);
    return out;
}

TEST_F(TagRoutes, LanPeerWithoutLanVisibleDirectoriesLearnsNothingAndOpensNothing) {
    add_vocabulary(api);
    // 3 is LAN-visible but has never had a database: it must not be given one.
    api.exec("INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/a', 0), (2, '/b', 0), (3, '/c', 1)");
    // Both directories hidden from the network hold tagged images, so the empty answers below come
    // from visibility and not from a lack of data.
    image(1, 1, "pg", {1, 2});
    image(2, 1, "pg", {3});
    const std::string list = "/api/tags";
    // An empty result keeps its full shape, and the paging values asked for are still echoed, as
    // per_page 7 is.
    struct Case {
        std::string target;
        json expected;
    } cases[] = {
        {"/api/tags", json{{"tags", json::array()}, {"total", 0}, {"page", 1}, {"per_page", 50}}},
        {"/api/tags?q=blue&per_page=7", json{{"tags", json::array()}, {"total", 0}, {"page", 1}, {"per_page", 7}}},
        {"/api/tags/autocomplete?q=", json::array()},
        {"/api/tags/stats/overview", json{{"by_category", json::object()}, {"top_tags", json::array()}, {"total", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.target, kLan), c.expected) << c.target;
    // A hidden tag gets the same answer as one that does not exist, so the reply does not reveal
    // that blue_eyes is in the vocabulary.
    EXPECT_EQ(get("/api/tags/blue_eyes", kLan, 404)["detail"], "Tag not found");
    // Checked once after the network client's requests and again after the host's, since either
    // kind of read could open the directory's database and so create it.
    EXPECT_FALSE(has_database(3));
    // The host machine sees the whole vocabulary with the stored counts.
    EXPECT_EQ(get(list)["total"], 5);
    EXPECT_EQ(get("/api/tags/stats/overview")["total"], 5);
    EXPECT_FALSE(has_database(3));
}

TEST_F(TagRoutes, FamilyLockCountsOnlyPgAndPg13InFamilySafeDirectories) {
    add_vocabulary(api);
    api.exec("INSERT INTO watch_directories (id, path, family_safe) VALUES (1, '/a', 1), (2, '/b', 0)");
    // Only images 1 and 2 of directory 1 count. blue_eyes is on both, giving 2, and blue_sky on
    // the second, giving 1. x_only is only on an image rated x, and eyes_closed only in the
    // directory that is not family safe, so both drop out.
    image(1, 1, "pg", {1});
    image(1, 2, "pg13", {1, 3});
    image(1, 3, "x", {1, 5});
    image(1, 4, "r", {3});
    image(2, 1, "pg", {2});
    // Set straight on the shared state. The routes read it on each request, so it takes effect at
    // once and can be lifted again further down.
    api.state()->family_mode_locked = true;

    auto list = get("/api/tags?sort=name");
    EXPECT_EQ(list["total"], 2);
    EXPECT_EQ(list["tags"], (json::array({{{"id", 1}, {"name", "blue_eyes"}, {"category", "general"}, {"post_count", 2}},
                                          {{"id", 3}, {"name", "blue_sky"}, {"category", "general"}, {"post_count", 1}}})));
    // The total is the number of visible tags, 2, and not the sum of their counts, which would be
    // 3.
    EXPECT_EQ(get("/api/tags/stats/overview"),
              (json{{"by_category", {{"general", 2}}},
                    {"top_tags", json::array({{{"count", 2}, {"name", "blue_eyes"}}, {{"count", 1}, {"name", "blue_sky"}}})},
                    {"total", 2}}));
    auto detail = get("/api/tags/blue_eyes");
    // Counted from the visible images; the stored count is 5.
    EXPECT_EQ(detail["post_count"], 2);
    EXPECT_EQ(get("/api/tags/x_only", kLocal, 404)["detail"], "Tag not found");
    EXPECT_EQ(get("/api/tags/eyes_closed", kLocal, 404)["detail"], "Tag not found");
    // Completion leaves out what is not visible but shows the stored counts.
    auto offered = get("/api/tags/autocomplete?q=eyes");
    EXPECT_EQ(names(offered), (std::vector<std::string>{"blue_eyes"}));
    EXPECT_EQ(offered[0]["post_count"], 5);

    // With the lock lifted the same requests return the stored counts again, so nothing computed
    // under the lock was written back or kept.
    api.state()->family_mode_locked = false;
    EXPECT_EQ(get("/api/tags/blue_eyes")["post_count"], 5);
    EXPECT_EQ(get("/api/tags")["total"], 5);
    EXPECT_EQ(get("/api/tags/stats/overview")["top_tags"][0], (json{{"count", 9}, {"name", "eyes_closed"}}));
}

TEST_F(TagRoutes, AutocompleteOrderAndLimits) {
    add_vocabulary(api);
    // The fillers have counts from 100 to 159, all above the vocabulary's highest of 9, so an
    // empty query must start with filler_59. With 65 tags in all there are enough to reach the
    // upper limit.
    for (int i = 0; i < 60; ++i)
        api.exec(fmt::format("INSERT INTO tags (name, post_count) VALUES ('filler_{:02}', {})", i, 100 + i));
    // `first` holds only the leading names and `size` the full length of the reply. Letter case is
    // ignored, and a space, sent as %20 or +, matches the underscore of the stored name. Without a
    // limit 10 items come back; 0 and -4 are raised to 1, and 100 is lowered to 50.
    struct Case {
        std::string query;
        std::vector<std::string> first;
        std::size_t size;
    } cases[] = {
        {"q=eyes", {"eyes_closed", "blue_eyes"}, 2},
        {"q=blue", {"blue_eyes", "blue_sky"}, 2},
        {"q=Blue%20Eyes", {"blue_eyes"}, 1},
        {"q=blue+eyes", {"blue_eyes"}, 1},
        {"q=blue_e", {"blue_eyes"}, 1},
        {"q=", {"filler_59", "filler_58"}, 10},
        {"q=&limit=0", {"filler_59"}, 1},
        {"q=&limit=-4", {"filler_59"}, 1},
        {"q=&limit=100", {"filler_59"}, 50},
        {"q=nothing", {}, 0},
    };
    for (const auto& c : cases) {
        auto items = get("/api/tags/autocomplete?" + c.query);
        // Must stop the test on a mismatch: the resize below would fill a reply that is too short
        // with empty names.
        ASSERT_EQ(items.size(), c.size) << c.query;
        auto got = names(items);
        got.resize(c.first.size());
        EXPECT_EQ(got, c.first) << c.query;
    }
    auto first = get("/api/tags/autocomplete?q=eyes")[0];
    // Comparing the whole object also fixes which fields are offered: the tag's id is not among
    // them.
    EXPECT_EQ(first, (json{{"category", "general"}, {"name", "eyes_closed"}, {"post_count", 9}}));
    // An empty q is allowed and lists the most used tags, but a q left out altogether is refused.
    EXPECT_EQ(get("/api/tags/autocomplete", kLocal, 400), "Failed to deserialize query string: missing field `q`");
    // rfind with position 0 tests for a prefix, so the explanation that follows it may change
    // freely.
    EXPECT_EQ(get("/api/tags/autocomplete?q=a&limit=x", kLocal, 400).get<std::string>().rfind("Failed to deserialize query string", 0), 0u);
}

TEST_F(TagRoutes, ListPagingSortingAndRefusals) {
    add_vocabulary(api);
    // `total` counts every match whatever the page. per_page is held between 1 and 200 and page is
    // at least 1. An unknown sort such as oldest falls back to the order by count. An underscore
    // in q stands for one character of any kind: y_s finds the "yes" in eyes_closed and blue_eyes,
    // though neither contains y_s itself.
    struct Case {
        std::string query;
        std::int64_t page, per_page, total;
        std::vector<std::string> first;
    } cases[] = {
        {"", 1, 50, 5, {"eyes_closed", "blue_eyes", "x_only"}},
        {"per_page=0", 1, 1, 5, {"eyes_closed"}},
        {"per_page=-3&page=0", 1, 1, 5, {"eyes_closed"}},
        {"per_page=1000", 1, 200, 5, {"eyes_closed"}},
        {"sort=name&per_page=2&page=2", 2, 2, 5, {"eyes_closed", "long_hair"}},
        {"sort=newest", 1, 50, 5, {"x_only", "long_hair", "eyes_closed"}},
        {"sort=oldest", 1, 50, 5, {"eyes_closed", "blue_eyes"}},
        {"q=a_b", 1, 50, 0, {}},
        {"q=y_s", 1, 50, 2, {"eyes_closed", "blue_eyes"}},
        {"q=BLUE&category=general", 1, 50, 2, {"blue_eyes", "blue_sky"}},
        {"category=artist", 1, 50, 1, {"long_hair"}},
        {"page=99999999999999999", 99999999999999999, 50, 5, {}},
    };
    for (const auto& c : cases) {
        auto page = get("/api/tags?" + c.query);
        EXPECT_EQ(page["page"], c.page) << c.query;
        EXPECT_EQ(page["per_page"], c.per_page) << c.query;
        EXPECT_EQ(page["total"], c.total) << c.query;
        auto got = names(page["tags"]);
        // Shortens only. A page with fewer names than expected keeps its length and fails the
        // comparison instead of being padded with empty names.
        got.resize(std::min(got.size(), c.first.size()));
        EXPECT_EQ(got, c.first) << c.query;
    }
    // Categories must match exactly, while the search text q ignores letter case.
    EXPECT_EQ(get("/api/tags?category=Artist", kLocal, 400)["detail"], "Invalid category: Artist");
    // Both parameters are wrong here, and the 404 shows that the library is looked up before the
    // category is checked. The category change over the socket, further down, takes them the other
    // way round.
    EXPECT_EQ(get("/api/tags?category=bad&library_id=nope", kLocal, 404)["detail"],
              "Library 'nope' not found or not mounted");
    EXPECT_EQ(get("/api/tags?page=1&page=2", kLocal, 400), "Failed to deserialize query string: duplicate field `page`");
    EXPECT_EQ(get("/api/tags/stats/overview?library_id=nope", kLocal, 404)["detail"],
              "Library 'nope' not found or not mounted");
}

TEST_F(TagRoutes, StatsOfAnEmptyVocabulary) {
    // Nothing has been added to the harness, so this is also the state of a new library.
    // by_category must stay an object and top_tags a list, never null.
    EXPECT_EQ(get("/api/tags/stats/overview"),
              (json{{"by_category", json::object()}, {"top_tags", json::array()}, {"total", 0}}));
    EXPECT_EQ(get("/api/tags"), (json{{"tags", json::array()}, {"total", 0}, {"page", 1}, {"per_page", 50}}));
}

// A statement that fails on a row, after the count has already been read: every route answers the
// database error rather than a shorter list or emptier statistics.  The tags become a view whose
// category of one tag cannot be computed.
TEST_F(TagRoutes, AStatementFailingPartWayIsADatabaseError) {
    add_vocabulary(api);
    api.exec("INSERT INTO watch_directories (id, path, family_safe) VALUES (1, '/a', 1)");
    // Links blue_sky to an image that the family lock lets through, so the locked requests have to
    // read the failing row as well.
    image(1, 1, "pg", {1, 3});
    // The view below takes over the name tags, so the routes' own statements run unchanged against
    // it.
    api.exec("ALTER TABLE tags RENAME TO stored_tags");
    // json('blue_sky') is not valid JSON and raises an error, but only when the category of that
    // one row is computed. Other rows return their category as usual.
    api.exec(
        "CREATE VIEW tags AS SELECT id, name, CASE WHEN name = 'blue_sky' THEN json(name) ELSE category END "
        "AS category, post_count, created_at FROM stored_tags");
    // Several targets appear both locked and unlocked, because the lock makes the routes count
    // from the directory databases instead of using the stored numbers.
    struct Case {
        std::string target;
        bool family_locked;
    } cases[] = {
        {"/api/tags", false},
        {"/api/tags?sort=name", false},
        {"/api/tags?sort=name", true},
        {"/api/tags/autocomplete?q=blue", false},
        {"/api/tags/autocomplete?q=blue", true},
        {"/api/tags/stats/overview", false},
        {"/api/tags/stats/overview", true},
        {"/api/tags/blue_sky", false},
    };
    for (const auto& c : cases) {
        api.state()->family_mode_locked = c.family_locked;
        auto detail = get(c.target, kLocal, 500)["detail"];
        EXPECT_EQ(detail, "Database error: malformed JSON") << c.target << (c.family_locked ? " (locked)" : "");
    }
    api.state()->family_mode_locked = false;
    // The view as a whole still works: a tag whose category can be computed is answered normally.
    EXPECT_EQ(get("/api/tags/blue_eyes")["category"], "general");
}

// Over a real socket: the detail by a spaced name, and the category change with its refusals.
TEST(TagRoutesOverSockets, DetailAndCategoryByName) {
    // A complete server on a port of its own, so path decoding, response headers and the PATCH
    // method pass through the actual HTTP layer.
    RunningServer server;
    {
        // The block gives the connection back to the pool before the first request is sent.
        auto c = server.state()->library_pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->get().exec("INSERT INTO tags (name, post_count, created_at) VALUES "
                                  "('blue_eyes', 5, '2024-01-01 00:00:00'), ('long_hair', 2, '2024-02-02 10:00:00')"));
    }
    const auto port = server.port();
    auto detail = http_get(port, "/api/tags/Blue%20Eyes");
    ASSERT_EQ(detail.status, 200u) << detail.body;
    // The insert names no category, so general is the default of the table.
    EXPECT_EQ(json::parse(detail.body), (json{{"category", "general"}, {"created_at", "2024-01-01 00:00:00"},
                                              {"id", 1}, {"name", "blue_eyes"}, {"post_count", 5}}));
    EXPECT_EQ(detail.header("cache-control"), "no-store");
    // The cases run in order against one server. The second repeats the first under the stored
    // name, and setting a category the tag already has still succeeds. In the third both
    // parameters are wrong, and the 400 shows that the category is checked before the library.
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/api/tags/Long%20Hair/category?category=character", 200, R"({"category":"character","name":"long_hair"})"},
        {"/api/tags/long_hair/category?category=character", 200, R"({"category":"character","name":"long_hair"})"},
        {"/api/tags/long_hair/category?category=Meta&library_id=nope", 400, R"({"detail":"Invalid category: Meta"})"},
        {"/api/tags/missing/category?category=meta", 404, R"({"detail":"Tag not found"})"},
        {"/api/tags/long_hair/category", 400, "Failed to deserialize query string: missing field `category`"},
    };
    for (const auto& c : cases) {
        auto r = http_call(port, make_call("PATCH", c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        // Bodies are compared as text, so the order of the keys counts too.
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Reads the tag back after the refusals: the successful change is still in place, and the
    // count was not touched by it.
    auto changed = json::parse(http_get(port, "/api/tags/long_hair").body);
    EXPECT_EQ(changed["category"], "character");
    EXPECT_EQ(changed["post_count"], 2);
    EXPECT_EQ(http_get(port, "/api/tags/nope").status, 404u);
}

}  // namespace
}  // namespace mirrowdale::testing
