// The collection routes: through the router with injected peers where the zone matters, and a
// whole journey over a real socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "server/auth/jwt.hpp"
#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {
namespace {

using util::json;

// Every helper defaults to this peer, and credential() compares against it: requests from this
// address carry no token, while a different address makes get() send a viewer's token.
constexpr const char* kLocal = "127.0.0.1";
// Stands for a client elsewhere on the network. For it the routes leave out directories whose
// lan_visible is 0, which in this fixture means directory 2.
constexpr const char* kLanPeer = "192.168.1.20";

// An image row in a directory database; its file name tells the directories apart.
void put_image(const db::Library& library, std::int64_t directory, std::int64_t id, const std::string& rating = "pg") {
    auto pool = library.directory_dbs.get(directory);
    // An ASSERT in a helper returns from the helper only, so the calling test goes on after a
    // failure here, and later checks then fail for want of the image.
    ASSERT_TRUE(pool) << pool.error();
    auto c = pool->get();
    ASSERT_TRUE(c);
    // Name and hash both come from the two ids, so rows of equal id stay distinct across
    // directories. Directory 2, id 5 gives 'd2-5.png' and hash number 2 * 1000 + 5 = 2005, written
    // as 16 hex digits: 00000000000007d5. The hashes stay unique while image ids are below 1000.
    ASSERT_TRUE(c->get().exec(fmt::format(
        "INSERT INTO images (id, filename, file_hash, width, height, rating) VALUES "
        "({0}, 'd{1}-{0}.png', '{2:016x}', 64, 48, '{3}')",
        id, directory, directory * 1000 + id, rating)));
}

// Lists the images in answer order, so comparing the result checks sorting as well as membership.
// An item that no image answers for has only an id and appears as "#5". The fallback text is built
// for each entry, even one with a filename, so each entry must carry a numeric id.
std::vector<std::string> filenames(const json& detail) {
    std::vector<std::string> out;
    for (const auto& image : detail["images"]) out.push_back(image.value("filename", fmt::format("#{}", image["id"].get<std::int64_t>())));
    return out;
}

// Sends requests through the router without a socket, which lets a test choose the peer address.
// GoogleTest builds a new fixture for each test, so collections, users and the cached token do not
// carry over from one test to the next.
class CollectionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The two directories differ in LAN visibility. Tests rely on these ids, both in requests
        // and in the file names put_image() makes.
        api.exec("INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/a', 1), (2, '/b', 0)");
    }
    const db::Library& library() { return *api.state()->libraries->primary(); }
    // Checks the status without stopping the test and hands back the answer. A reply whose content
    // type is not JSON comes back as a JSON string of its text, so refusals in plain text do not
    // throw on parsing; indexing such a result by key would.
    json call(const std::string& method, const std::string& target, const json& body, unsigned status = 200,
              const char* peer = kLocal) {
        auto r = api.send_json(method, target, body, peer);
        EXPECT_EQ(r.status, status) << method << " " << target << " " << body.dump() << ": " << body_text(r);
        if (r.headers.get("content-type").value_or("").find("json") == std::string::npos) return json(body_text(r));
        return body_json(r);
    }
    // A client away from the host machine carries a viewer's credential, as access control asks.
    std::vector<std::pair<std::string, std::string>> credential(const char* peer) {
        // The view compares the characters, not the pointers, so an equal address held in another
        // string also counts as local.
        if (std::string_view(peer) == kLocal) return {};
        // The user is added and the token made at the first request that needs them, then reused,
        // so one test adds "viewer" at most once. The token runs for an hour from then.
        if (token.empty()) {
            auto user = api.add_user("viewer", "Sunflower7", "public", false);
            token = api.token_for({user, "viewer", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
        }
        return {{"authorization", "Bearer " + token}};
    }
    // The peer sets both the sender's address and, through credential(), the header. Unlike
    // call(), this reads the body as JSON for every status, so it suits error answers that have a
    // JSON "detail".
    json get(const std::string& target, unsigned status = 200, const char* peer = kLocal) {
        auto r = api.send({"GET", target, peer, credential(peer), ""});
        EXPECT_EQ(r.status, status) << target << ": " << body_text(r);
        return body_json(r);
    }
    // The id converts implicitly from JSON to an integer; an answer without one throws here rather
    // than letting the test go on with a made-up id.
    std::int64_t create(const std::string& name) { return call("POST", "/api/collections", {{"name", name}})["id"]; }
    // Reads the stored row past the routes. Its item_count is the column itself, whereas the count
    // in a detail answer depends on what the asking client may see.
    json row(std::int64_t id) {
        auto c = library().pool.get();
        auto s = c->get().prepare("SELECT item_count, updated_at, cover_image_id FROM collections WHERE id = ?1");
        // The columns read below belong to the row that step() reached, so bind, step and reads
        // must keep this order.
        EXPECT_TRUE(s && s->bind(1, id) && s->step().value_or(false));
        return json{{"item_count", s->column_int64(0)},
                    {"updated_at", s->column_is_null(1) ? json(nullptr) : json(s->column_string(1))},
                    {"cover", s->column_is_null(2) ? json(nullptr) : json(s->column_int64(2))}};
    }
    // Gives the items as "image@order" pairs, such as "5@1,9@2". The inner query sorts first
    // because group_concat joins rows as they arrive; equal sort orders fall back to the row id.
    std::string orders(std::int64_t id) {
        auto c = library().pool.get();
        return c->get()
            .query_text(fmt::format("SELECT group_concat(image_id || '@' || sort_order, ',') FROM "
                                    "(SELECT * FROM collection_items WHERE collection_id = {} ORDER BY sort_order, id)",
                                    id))
            .value_or("");
    }

    ApiHarness api;
    // Empty until the first request from a peer other than kLocal; see credential().
    std::string token;
};

TEST_F(CollectionRoutes, TheSameImageIdInTwoDirectoriesAnswersTheImageThatWasAdded) {
    put_image(library(), 1, 5);
    put_image(library(), 2, 5);
    const auto id = create("Trip");
    const std::string items = fmt::format("/api/collections/{}/items", id);
    // Both directories hold an image 5, so directory_id decides which one is meant; the file name
    // in the detail shows which was stored.
    EXPECT_EQ(call("POST", items, {{"image_ids", {5}}, {"directory_id", 2}})["added"], 1);
    auto detail = get(fmt::format("/api/collections/{}", id));
    ASSERT_EQ(detail["images"].size(), 1u);
    EXPECT_EQ(detail["images"][0]["filename"], "d2-5.png");
    EXPECT_EQ(detail["images"][0]["directory_id"], 2);
    EXPECT_EQ(detail["images"][0]["library_id"], library().uuid);
    // The hash in the address is the one put_image() wrote for directory 2: 2 * 1000 + 5 = 2005,
    // in hex.
    EXPECT_EQ(detail["images"][0]["thumbnail_url"],
              fmt::format("/api/images/5/thumbnail?directory_id=2&library_id={}&file_hash={:016x}", library().uuid, 2005));

    // The other directory's image of the same id is another item.
    EXPECT_EQ(call("POST", items, {{"image_ids", {5}}, {"directory_id", 1}, {"library_id", "primary"}})["added"], 1);
    // Leaving library_id out means the same library as "primary", so this names the item just
    // added and adds nothing.
    EXPECT_EQ(call("POST", items, {{"image_ids", {5}}, {"directory_id", 1}})["added"], 0);
    EXPECT_EQ(filenames(get(fmt::format("/api/collections/{}", id))), (std::vector<std::string>{"d2-5.png", "d1-5.png"}));
    // A LAN peer does not see directory 2, so that item is not part of the collection for it.
    auto lan = get(fmt::format("/api/collections/{}", id), 200, kLanPeer);
    EXPECT_EQ(filenames(lan), (std::vector<std::string>{"d1-5.png"}));
    // The count follows the client's view as well: two items are stored, and the LAN peer is told
    // of one.
    EXPECT_EQ(lan["item_count"], 1);
    // Removing the image of directory 2 keeps the one of directory 1.
    EXPECT_EQ(call("DELETE", items, {{"image_ids", {5}}, {"directory_id", 2}}), (json{{"success", true}}));
    EXPECT_EQ(filenames(get(fmt::format("/api/collections/{}", id))), (std::vector<std::string>{"d1-5.png"}));
    EXPECT_EQ(row(id)["item_count"], 1);

    // An item kept from before names no directory: the first database in the listing that holds
    // the id answers for it.
    api.exec(fmt::format("INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES ({}, 77, 9)", id));
    // Only directory 2 gets an image 77, so the item without a directory has a single match. Its
    // sort_order of 9 puts it after the items added through the route.
    put_image(library(), 2, 77);
    EXPECT_EQ(filenames(get(fmt::format("/api/collections/{}", id))), (std::vector<std::string>{"d1-5.png", "d2-77.png"}));

    // A kept item whose id two directories hold could be either image: it shows as its id alone,
    // and not at all to a client that sees only one of them.
    const auto other = create("Kept");
    api.exec(
        fmt::format("INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES ({}, 5, 1)", other));
    // Comparing the whole object proves that no filename, directory or thumbnail of either
    // candidate slips in.
    EXPECT_EQ(get(fmt::format("/api/collections/{}", other))["images"][0], (json{{"id", 5}}));
    EXPECT_TRUE(get(fmt::format("/api/collections/{}", other), 200, kLanPeer)["images"].empty());
    // A new bare id is stored with the one directory that holds it, and refused where two do.
    const std::string other_items = fmt::format("/api/collections/{}/items", other);
    EXPECT_EQ(call("POST", other_items, {{"image_ids", {5}}}, 400)["detail"],
              "Image 5 is in more than one directory: name its directory_id");
    // Image 77 is in directory 2 alone, so the bare id is accepted, and the query at the end finds
    // that directory stored with the item.
    EXPECT_EQ(call("POST", other_items, {{"image_ids", {77}}})["added"], 1);
    // The id list alone in an array is read as bare ids, with the same refusal where two hold one.
    EXPECT_EQ(call("POST", other_items, json::array({json::array({5})}), 400)["detail"],
              "Image 5 is in more than one directory: name its directory_id");
    auto c = library().pool.get();
    EXPECT_EQ(c->get()
                  .query_text(fmt::format(
                      "SELECT directory_id FROM collection_items WHERE collection_id = {} AND image_id = 77", other))
                  .value_or(""),
              "2");
}

TEST_F(CollectionRoutes, ANamedDirectoryOrLibraryMustExistAndNoDatabaseIsCreated) {
    const auto id = create("c");
    const std::string items = fmt::format("/api/collections/{}/items", id);
    // The fixture has directories 1 and 2 only. The second request names directory 1, which
    // exists, so its 404 can come only from the library.
    EXPECT_EQ(call("POST", items, {{"image_ids", {1}}, {"directory_id", 42}}, 404)["detail"], "Directory not found");
    EXPECT_EQ(call("POST", items, {{"image_ids", {1}}, {"directory_id", 1}, {"library_id", "nope"}}, 404)["detail"],
              "Library 'nope' not found or not mounted");
    // Each directory has its own file, named by its id, so a lookup that opened a database for an
    // unknown id would leave 42.db behind.
    EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_folder() / "42.db"));
    // Removing and reordering name no database either.
    EXPECT_EQ(call("DELETE", items, {{"image_ids", {1}}, {"directory_id", 43}}), (json{{"success", true}}));
    EXPECT_EQ(call("PATCH", items + "/reorder", {{"image_ids", {1}}, {"directory_id", 44}}), (json{{"success", true}}));
    for (int d : {43, 44}) EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_folder() / fmt::format("{}.db", d)));
    EXPECT_EQ(row(id)["item_count"], 0);
}

TEST_F(CollectionRoutes, AddingNumbersItemsAfterTheHighestAndSetsTheCoverOnce) {
    const auto id = create("c");
    const std::string items = fmt::format("/api/collections/{}/items", id);
    // The steps build on each other, each starting from the items the one before left. No image
    // rows exist here, so the route also accepts bare ids that no directory holds. The empty list
    // is spelled json::array() because empty braces would make a JSON null.
    struct Step {
        json ids;
        std::int64_t added;
        std::string orders;
        std::int64_t count;
        std::int64_t cover;
    } steps[] = {
        {{5, 9}, 2, "5@1,9@2", 2, 5},
        {{9, 7, 8}, 2, "5@1,9@2,7@4,8@5", 4, 5},
        {{3, 3}, 1, "5@1,9@2,7@4,8@5,3@6", 5, 5},
        {json::array(), 0, "5@1,9@2,7@4,8@5,3@6", 5, 5},
    };
    std::string last_change;
    for (const auto& s : steps) {
        // A repeated id is skipped but still uses up its place. With 2 as the highest order, {9,
        // 7, 8} has places 3, 4 and 5; 9 is already there, so 7 gets 4 and 8 gets 5. In {3, 3} the
        // first 3 gets 6 and the second adds nothing.
        EXPECT_EQ(call("POST", items, {{"image_ids", s.ids}}), (json{{"success", true}, {"added", s.added}})) << s.ids;
        EXPECT_EQ(orders(id), s.orders);
        auto r = row(id);
        EXPECT_EQ(r["item_count"], s.count);
        // The cover is the first image added to the empty collection, and later additions leave it
        // at 5.
        EXPECT_EQ(r["cover"], s.cover);
        // Adding nothing must not touch the row, so the time has to equal the one kept from the
        // step before. This needs an earlier step that added something.
        if (s.added == 0) {
            EXPECT_EQ(r["updated_at"], last_change);
        }
        last_change = r["updated_at"];
    }
    // The time is in UTC with the offset written as +00:00, not Z, and has no fraction or one of
    // 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(last_change, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << last_change;

    // Reordering numbers the listed ones by position; the others keep theirs.
    EXPECT_EQ(call("PATCH", items + "/reorder", {{"image_ids", {8, 5, 404}}}), (json{{"success", true}}));
    // Positions count from 0, while adding numbers from 1 up. 8 and 5 get 0 and 1; 404 is no item
    // and is passed over; 9, 7 and 3 keep 2, 4 and 6.
    EXPECT_EQ(orders(id), "8@0,5@1,9@2,7@4,3@6");
    // Removing recounts, also for an empty list, and leaves the cover.
    api.exec(fmt::format("UPDATE collections SET item_count = 99 WHERE id = {}", id));
    EXPECT_EQ(call("DELETE", items, {{"image_ids", json::array()}}), (json{{"success", true}}));
    // The wrong 99 became 5, so the column is counted anew from the items and not adjusted by the
    // number removed.
    EXPECT_EQ(row(id)["item_count"], 5);
    EXPECT_EQ(call("DELETE", items, {{"image_ids", {5, 404}}}), (json{{"success", true}}));
    EXPECT_EQ(row(id)["item_count"], 4);
    // Image 5 has just been removed, yet it stays the cover.
    EXPECT_EQ(row(id)["cover"], 5);

    // A collection without a row: adding fails whole, the others answer success.
    EXPECT_EQ(call("POST", "/api/collections/999/items", {{"image_ids", {1, 2}}}, 500)["detail"].get<std::string>().rfind("Database error: ", 0), 0u);
    EXPECT_EQ(call("POST", "/api/collections/999/items", {{"image_ids", json::array()}})["added"], 0);
    EXPECT_EQ(call("DELETE", "/api/collections/999/items", {{"image_ids", {1}}}), (json{{"success", true}}));
    EXPECT_EQ(call("PATCH", "/api/collections/999/items/reorder", {{"image_ids", {1}}}), (json{{"success", true}}));
    auto c = library().pool.get();
    // Neither of the two ids may remain from the failed request. The -1 keeps a query that fails
    // from passing as a count of zero.
    EXPECT_EQ(c->get().query_int64("SELECT count(*) FROM collection_items WHERE collection_id = 999").value_or(-1), 0);
}

TEST_F(CollectionRoutes, RefusedBodiesAndPaths) {
    // A body of the wrong shape answers 422; an unreadable path id or a text that is too long
    // answers 400. The text need only occur somewhere in the reply, so an empty one leaves the
    // status as the only check. Collection 1 is never created, so these refusals do not depend on
    // its existence.
    struct Case {
        std::string method, target;
        json body;
        unsigned status;
        std::string text;
    } cases[] = {
        {"POST", "/api/collections/1/items", json::object(), 422, "missing field `image_ids`"},
        {"POST", "/api/collections/1/items", {{"image_ids", {"a"}}}, 422, ""},
        {"POST", "/api/collections/x/items", {{"image_ids", {1}}}, 400, "Invalid URL: "},
        {"POST", "/api/collections", json::object(), 422, "missing field `name`"},
        {"PATCH", "/api/collections/1", json::array({1, 2, 3}), 422, ""},
        {"POST",
         "/api/collections",
         {{"name", std::string(256, 'n')}},
         400,
         "Collection name is too long (at most 255 characters)"},
        {"PATCH", "/api/collections/1", {{"name", std::string(300, 'n')}}, 400, "Collection name is too long"},
        {"PATCH",
         "/api/collections/1",
         {{"description", std::string(10'001, 'd')}},
         400,
         "Collection description is too long"},
    };
    for (const auto& c : cases) {
        auto r = api.send_json(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.dump() << ": " << body_text(r);
        EXPECT_NE(body_text(r).find(c.text), std::string::npos) << body_text(r);
    }
    // A JSON object in the test cannot hold the same key twice, so this body is sent as raw text.
    auto twice = api.send({"PATCH", "/api/collections/1", kLocal, {{"content-type", "application/json"}},
                           R"({"name":"a","name":"b"})"});
    EXPECT_EQ(twice.status, 422u);
    EXPECT_NE(body_text(twice).find("duplicate field `name`"), std::string::npos) << body_text(twice);
    // The array forms.
    const auto id = call("POST", "/api/collections", json::array({"Arr", nullptr}))["id"].get<std::int64_t>();
    EXPECT_EQ(call("POST", fmt::format("/api/collections/{}/items", id),
                   json::array({json::array({4}), nullptr, nullptr}))["added"],
              1);
    // The id list alone is the array form of bare ids; other short arrays still need every place.
    EXPECT_EQ(call("POST", fmt::format("/api/collections/{}/items", id), json::array({json::array({6})}))["added"], 1);
    // Two places are neither the lone id list nor the full three, so this is refused. call()
    // itself checks the status.
    call("POST", fmt::format("/api/collections/{}/items", id), json::array({json::array({7}), nullptr}), 422);
}

TEST_F(CollectionRoutes, UpdatesChangeOnlyWhatIsGiven) {
    // The unknown field "extra" is ignored, not refused.
    const auto id = call("POST", "/api/collections", {{"name", "Old"}, {"description", "d"}, {"extra", 1}})["id"].get<std::int64_t>();
    const std::string target = fmt::format("/api/collections/{}", id);
    // This test makes one collection, so the first entry of the list is the one under test.
    auto listed = [&] { return get("/api/collections")["collections"][0]; };
    EXPECT_TRUE(listed()["updated_at"].is_null());
    // The cases run in order on the same row, so each expects what earlier ones left. A null means
    // "not given": the last case sends a null description and keeps the empty one stored before
    // it. An empty string is a value and replaces "d".
    struct Case {
        json body;
        std::string name;
        json description;
        json cover;
    } cases[] = {
        {json::object(), "Old", "d", nullptr},
        {{{"name", nullptr}}, "Old", "d", nullptr},
        {{{"description", ""}}, "Old", "", nullptr},
        {{{"description", nullptr}, {"name", "New"}, {"cover_image_id", 12}}, "New", "", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("PATCH", target, c.body), (json{{"success", true}}));
        auto now = listed();
        EXPECT_EQ(now["name"], c.name) << c.body;
        EXPECT_EQ(now["description"], c.description) << c.body;
        EXPECT_EQ(now["cover_image_id"], c.cover) << c.body;
        // Even a body without any field stamps updated_at, which was null before the first update.
        EXPECT_FALSE(now["updated_at"].is_null());
    }
    // No item holds image 12, and no directory does: the address is the bare one.
    EXPECT_EQ(listed()["cover_thumbnail_url"], "/api/images/12/thumbnail");
    // Updating or deleting a collection that does not exist answers success, not 404.
    EXPECT_EQ(call("PATCH", "/api/collections/999", {{"name", "x"}}), (json{{"success", true}}));
    EXPECT_EQ(call("DELETE", "/api/collections/999", json::object()), (json{{"success", true}}));
}

TEST_F(CollectionRoutes, DetailPagesAndHiddenOrMissingImages) {
    // Image 2 is rated "x" and still counts toward the totals below, so the rating hides nothing
    // from this client.
    for (int i = 1; i <= 52; ++i) put_image(library(), 1, i, i == 2 ? "x" : "pg");
    const auto id = create("Many");
    std::vector<int> ids;
    for (int i = 1; i <= 52; ++i) ids.push_back(i);
    ids.push_back(900);  // no such image
    // With a directory named, id 900 is stored although no image has it, which makes 53 items in
    // all.
    call("POST", fmt::format("/api/collections/{}/items", id), {{"image_ids", ids}, {"directory_id", 1}});
    // A page below 1 becomes 1, and per_page is held between 1 and 200. Of 53 items, page 2 at 50
    // has 3 left. has_more is true when the page is full, even with nothing after it, as 53 items
    // at 53 per page show. A page past the end is an empty answer, not an error.
    struct Case {
        std::string query;
        std::int64_t page, per_page;
        std::size_t images;
        bool more;
    } cases[] = {
        {"", 1, 50, 50, true},     {"?page=2", 2, 50, 3, false}, {"?page=0&per_page=0", 1, 1, 1, true},
        {"?per_page=500", 1, 200, 53, false}, {"?page=-4&per_page=53", 1, 53, 53, true}, {"?page=9", 9, 50, 0, false},
    };
    for (const auto& c : cases) {
        auto d = get(fmt::format("/api/collections/{}{}", id, c.query));
        EXPECT_EQ(d["page"], c.page) << c.query;
        EXPECT_EQ(d["per_page"], c.per_page) << c.query;
        EXPECT_EQ(d["images"].size(), c.images) << c.query;
        EXPECT_EQ(d["has_more"], c.more) << c.query;
    }
    auto last = get(fmt::format("/api/collections/{}?page=2", id));
    // Page 2 holds items 51, 52 and 900 in the order they were added; the last has no image and
    // shows its id alone.
    EXPECT_EQ(last["images"][2], (json{{"id", 900}}));
    EXPECT_EQ(last["item_count"], 53);
    EXPECT_TRUE(last["images"][0]["duration"].is_null());
    EXPECT_EQ(get("/api/collections/999?page=3", 404)["detail"], "Collection not found");
    // While family mode is locked only family-safe directories count: the items of others are
    // neither shown nor counted.
    api.exec("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
    api.state()->family_mode_locked = true;
    auto locked = get(fmt::format("/api/collections/{}?per_page=1", id));
    EXPECT_TRUE(locked["images"].empty()) << locked;
    EXPECT_EQ(locked["item_count"], 0);
    api.exec("UPDATE watch_directories SET family_safe = 1 WHERE id = 1");
    // The lock is still on. Marking the directory family-safe is enough to bring its items back,
    // so the setting is read afresh for the request.
    EXPECT_EQ(get(fmt::format("/api/collections/{}?per_page=1", id))["images"][0]["filename"], "d1-1.png");
}

// Over a real socket: create, add, reorder, remove, delete, with the answers of each step.
// A statement that fails while its rows are read is the database's error, never a shorter answer.
TEST_F(CollectionRoutes, AStatementFailingWhileReadIsADatabaseError) {
    for (int i = 1; i <= 3; ++i) put_image(library(), 1, i);
    const auto id = create("Kept");
    const auto bad = create("Bad");
    call("POST", fmt::format("/api/collections/{}/items", id), {{"image_ids", {1, 2, 3}}, {"directory_id", 1}});
    // A view takes over the table's name so that the routes' own SQL runs unchanged. json('x')
    // raises its error only when the row of image 2 is evaluated, so the statement prepares
    // normally and fails while being read.
    api.exec("ALTER TABLE collection_items RENAME TO stored_items");
    api.exec(
        "CREATE VIEW collection_items AS SELECT id, collection_id, CASE WHEN image_id = 2 THEN json('x') ELSE image_id "
        "END AS image_id, sort_order, added_at, directory_id, library_id FROM stored_items");
    EXPECT_EQ(get(fmt::format("/api/collections/{}", id), 500)["detail"], "Database error: malformed JSON");
    EXPECT_EQ(get("/api/collections", 500, kLanPeer)["detail"], "Database error: malformed JSON")
        << "a client that may not see every directory reads each collection's items";
    // Tables and views share one set of names in SQLite, so the view must go before the table can
    // take its name back.
    api.exec("DROP VIEW collection_items");
    api.exec("ALTER TABLE stored_items RENAME TO collection_items");
    api.exec("ALTER TABLE collections RENAME TO stored_collections");
    api.exec(
        "CREATE VIEW collections AS SELECT id, CASE WHEN name = 'Bad' THEN json(name) ELSE name END AS name, "
        "description, cover_image_id, item_count, created_at, updated_at FROM stored_collections");
    // json('Bad') is malformed while the row named "Kept" reads normally, so an answer listing
    // only the readable collection would be the mistake caught here.
    EXPECT_EQ(get("/api/collections", 500)["detail"], "Database error: malformed JSON");
    EXPECT_EQ(get(fmt::format("/api/collections/{}", bad), 500)["detail"], "Database error: malformed JSON")
        << "a collection that cannot be read is not a missing one";
}

// Whether an image is already an item decides what is written: a check that cannot be read
// adds nothing, rather than the image a second time beside the item kept from before that
// could be it.
TEST_F(CollectionRoutes, AMembershipCheckFailingWhileReadAddsNothing) {
    // Image 1 is stored with its directory. Image 2 is put in directly without one, so it could be
    // the very image the later request names.
    for (int i = 1; i <= 2; ++i) put_image(library(), 1, i);
    const auto id = create("Kept");
    const std::string items = fmt::format("/api/collections/{}/items", id);
    call("POST", items, {{"image_ids", {1}}, {"directory_id", 1}});
    api.exec(fmt::format("INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES ({}, 2, 2)", id));
    api.exec("ALTER TABLE collection_items RENAME TO stored_items");
    api.exec(
        "CREATE VIEW collection_items AS SELECT id, collection_id, CASE WHEN image_id = 1 THEN json('x') ELSE image_id "
        "END AS image_id, sort_order, added_at, directory_id, library_id FROM stored_items");
    // SQLite refuses an INSERT into a view unless an INSTEAD OF trigger handles it. With this one
    // a write would reach stored_items, so the unchanged count shows that the failed check stopped
    // it, not the view.
    api.exec(
        "CREATE TRIGGER add_item INSTEAD OF INSERT ON collection_items BEGIN INSERT INTO stored_items (collection_id, "
        "image_id, sort_order, directory_id, library_id) VALUES (NEW.collection_id, NEW.image_id, NEW.sort_order, "
        "NEW.directory_id, NEW.library_id); END");
    EXPECT_EQ(call("POST", items, {{"image_ids", {2}}, {"directory_id", 1}}, 500)["detail"],
              "Database error: malformed JSON");
    auto c = library().pool.get();
    // The two rows are those from before the request; a third would be image 2 stored again beside
    // the kept one.
    EXPECT_EQ(*c->get().query_int64("SELECT COUNT(*) FROM stored_items"), 2);
}

TEST(CollectionRoutesOverSockets, Journey) {
    RunningServer server;
    const auto& library = *server.state()->libraries->primary();
    {
        // This test has no fixture, so it adds its own directory 3. The inner block ends the use
        // of this connection before the requests begin.
        auto c = server.state()->library_pool->get();
        ASSERT_TRUE(c->get().exec("INSERT INTO watch_directories (id, path) VALUES (3, '/c')"));
    }
    for (int i : {1, 2, 3}) put_image(library, 3, i);
    const auto port = server.port();
    // Each step must answer 200 with a JSON body; a body that does not parse throws and ends the
    // test.
    auto send = [&](const std::string& method, const std::string& target, const json& body) {
        auto r = http_call(port, make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
        EXPECT_EQ(r.status, 200u) << method << " " << target << ": " << r.body;
        return json::parse(r.body);
    };
    auto created = send("POST", "/api/collections", {{"name", "Holiday"}});
    const std::int64_t id = created["id"];
    // The whole object is compared, so a field added to the create answer has to be added here
    // too. A description that was not sent comes back as null.
    EXPECT_EQ(created, (json{{"id", id}, {"name", "Holiday"}, {"description", nullptr}, {"item_count", 0}}));
    auto listed = json::parse(http_get(port, "/api/collections").body)["collections"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0]["created_at"].is_null());
    EXPECT_TRUE(listed[0]["cover_thumbnail_url"].is_null());

    const std::string items = fmt::format("/api/collections/{}/items", id);
    EXPECT_EQ(send("POST", items, {{"image_ids", {1, 2, 3}}, {"directory_id", 3}}), (json{{"success", true}, {"added", 3}}));
    EXPECT_EQ(send("PATCH", items + "/reorder", {{"image_ids", {3, 1}}, {"directory_id", 3}}), (json{{"success", true}}));
    auto detail = json::parse(http_get(port, fmt::format("/api/collections/{}", id)).body);
    // Adding gave 1, 2 and 3 the orders 1, 2 and 3. Reordering sets 3 to 0 and 1 to 1 while 2
    // keeps its 2, hence 3, 1, 2.
    EXPECT_EQ(filenames(detail), (std::vector<std::string>{"d3-3.png", "d3-1.png", "d3-2.png"}));
    auto cover = json::parse(http_get(port, "/api/collections").body)["collections"][0];
    EXPECT_EQ(cover["cover_image_id"], 1);
    // The cover's address takes its directory and library from the item that holds image 1, but
    // has no file_hash, unlike the thumbnail addresses in a detail answer.
    EXPECT_EQ(cover["cover_thumbnail_url"], fmt::format("/api/images/1/thumbnail?directory_id=3&library_id={}", library.uuid));
    EXPECT_EQ(send("DELETE", items, {{"image_ids", {1}}, {"directory_id", 3}}), (json{{"success", true}}));
    detail = json::parse(http_get(port, fmt::format("/api/collections/{}", id)).body);
    EXPECT_EQ(filenames(detail), (std::vector<std::string>{"d3-3.png", "d3-2.png"}));
    EXPECT_EQ(detail["item_count"], 2);
    EXPECT_EQ(send("DELETE", fmt::format("/api/collections/{}", id), json::object()), (json{{"success", true}}));
    EXPECT_TRUE(json::parse(http_get(port, "/api/collections").body)["collections"].empty());
    // Reading a deleted collection is a 404, whereas updating or deleting a missing one answers
    // success.
    EXPECT_EQ(http_get(port, fmt::format("/api/collections/{}", id)).status, 404u);
}

}  // namespace
}  // namespace mirrowdale::testing
