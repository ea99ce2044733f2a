// GET /api/images and GET /api/images/folders through the router.

#include <gtest/gtest.h>

#include "db/registry.hpp"
#include "services/image_search/queries.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::testing {
namespace {

// Sends GET requests for image pages and folder lists through an ApiHarness and checks the JSON
// that comes back. Image rows live in one database per watched directory, so most tests fill
// directories 1 and 2 and check how the route merges them. SetUp must register both directories
// before add writes rows straight into one directory's pool and get issues the request. Image ids
// repeat across directories, so a row is identified by directory and id together.
class ListRoute : public ::testing::Test {
protected:
    void SetUp() override {
        auto lib = db::open_library(api.data_dir(), "Primary");
        ASSERT_TRUE(lib) << lib.error();
        library = std::make_shared<db::Library>(std::move(*lib));
        api.state()->libraries = std::make_shared<db::LibraryRegistry>(library);
        api.exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/a', 'A'), (2, '/b', 'B')");
    }
    // The id and directory shape the row: add(2, 4, ...) stores f4.png with hash h2-4 and path
    // /2/4.png. With the directory in the hash, equal ids in two directories still have different
    // hashes.
    void add(std::int64_t dir, std::int64_t id, const std::string& source, const std::string& when) {
        auto pool = library->directory_dbs.get(dir);
        auto c = pool->get();
        // The quotes are added here because the statement leaves {2} bare; an empty source must
        // arrive as SQL NULL, not as an empty string.
        std::string src = source.empty() ? "NULL" : "'" + source + "'";
        ASSERT_TRUE(c->get().exec(fmt::format(
            "INSERT INTO images (id, filename, file_hash, import_source, created_at, width, height) VALUES "
            "({0}, 'f{0}.png', 'h{1}-{0}', {2}, '{3}', 10, 20);"
            "INSERT INTO image_files (image_id, original_path) VALUES ({0}, '/{1}/{0}.png')",
            id, dir, src, when)));
    }
    util::json get(const std::string& target, unsigned status = 200) {
        auto r = api.send({"GET", target, "127.0.0.1", {}, ""});
        EXPECT_EQ(r.status, status) << target << ": " << body_text(r);
        // A refusal that is not JSON is wrapped as a JSON string, so callers can compare it with a
        // plain literal.
        return status == 200 || r.headers.get("content-type").value_or("").find("json") != std::string::npos
                   ? body_json(r)
                   : util::json(body_text(r));
    }

    ApiHarness api;
    std::shared_ptr<db::Library> library;
};

TEST_F(ListRoute, PagesAndRefusals) {
    for (int i = 1; i <= 30; ++i) add(1, i, "/src/x", fmt::format("2024-01-{:02} 00:00:00", i));
    for (int i = 1; i <= 25; ++i) add(2, i, "/src/y", fmt::format("2024-02-{:02} 00:00:00", i));
    auto page = get("/api/images?per_page=20&page=3");
    EXPECT_EQ(page["total"], 55);
    EXPECT_EQ(page["total_pages"], 3);
    // 55 rows at 20 a page fill two pages and leave 15 for the third.
    EXPECT_EQ(page["images"].size(), 15u);
    EXPECT_EQ(page["page"], 3);
    EXPECT_EQ(page["per_page"], 20);
    auto past = get("/api/images?page=9");
    EXPECT_TRUE(past["images"].empty());
    EXPECT_EQ(past["total_pages"], 2);
    auto one = get("/api/images?directory_id=2&per_page=1000");
    // An oversized per_page is lowered to 400 instead of being refused.
    EXPECT_EQ(one["per_page"], 400);
    EXPECT_EQ(one["total"], 25);

    auto both = get("/api/images?favorites_only=true&exclude_favorites=true", 400);
    EXPECT_EQ(both["detail"], "favorites_only and exclude_favorites cannot both be true");
    auto twice = get("/api/images?page=1&page=2", 400);
    EXPECT_EQ(twice, "Failed to deserialize query string: duplicate field `page`");
    auto missing = get("/api/images?library_id=nope&directory_id=1", 404);
    EXPECT_EQ(missing["detail"], "Library 'nope' not found or not mounted");
    // The public zone sees no directory unless one is opened to it.
    auto r = api.send({"GET", "/api/images", "203.0.113.9", {}, ""});
    // Any other status is accepted here; only a 200 has to prove that it reveals no images. The
    // request bypasses get, which always sends 127.0.0.1.
    if (r.status == 200) {
        EXPECT_EQ(body_json(r)["total"], 0);
        EXPECT_EQ(body_json(r)["total_pages"], 0);
    }
}

// The newest row of each directory is deleted after the page's order was read and before its rows
// were (as the watcher deletes a file): the page is read again and comes out whole, merged or of
// one directory, instead of one short with its neighbour shifted.
TEST_F(ListRoute, ARowDeletedUnderAPageIsToppedUp) {
    for (int i = 1; i <= 28; ++i) add(1, i, "/src/x", fmt::format("2024-01-{:02} 00:00:00", i));
    for (int i = 1; i <= 28; ++i) add(2, i, "/src/y", fmt::format("2024-02-{:02} 00:00:00", i));
    // Both directories start with 28 as their newest id. Each round removes the next one down, 28,
    // 27, then 26, so at least 25 rows remain to fill a page of 20.
    int deleted = 28;
    for (const std::string target :
         {"/api/images?per_page=20&page=1&sort=newest", "/api/images?directory_id=1&per_page=20&page=1&sort=newest",
          "/api/images?directory_id=2&per_page=20&page=1&sort=newest"}) {
        int reads = 0;
        // The hook captures reads and deleted by reference, so it must be replaced or cleared
        // before another request runs after they go out of scope.
        services::image_search::set_page_rows_hook([&] {
            // Only the first call deletes, so a repeated read finds settled rows.
            if (reads++ > 0) return;
            for (std::int64_t dir : {1, 2}) {
                auto c = library->directory_dbs.get(dir)->get();
                ASSERT_TRUE(c->get().exec(fmt::format("DELETE FROM images WHERE id = {}", deleted)));
            }
        });
        auto page = get(target);
        EXPECT_EQ(page["images"].size(), 20u) << target;
        for (const auto& image : page["images"]) EXPECT_NE(image["id"], deleted) << target;
        --deleted;
    }
    services::image_search::set_page_rows_hook(nullptr);
}

TEST_F(ListRoute, APageFarPastTheEndIsEmptyWithTheRightTotal) {
    for (int i = 1; i <= 30; ++i) add(1, i, "/src/x", fmt::format("2024-01-{:02} 00:00:00", i));
    for (int i = 1; i <= 25; ++i) add(2, i, "/src/y", fmt::format("2024-02-{:02} 00:00:00", i));
    // Every order, merged and in one directory, at the largest page and at the first page past the end.
    struct Case {
        std::string query;
        std::int64_t total;
    };
    // The largest pages would overflow a signed 64-bit offset if simply multiplied by per_page.
    // The small ones sit just past the end: 55 rows at 5 a page end on page 11, and 30 rows end on
    // page 6.
    const Case cases[] = {
        {"page=9223372036854775807", 55},
        {"page=9223372036854775807&per_page=400", 55},
        {"page=9223372036854775807&sort=random", 55},
        {"page=9223372036854775807&sort=filename_asc", 55},
        {"page=9223372036854775807&sort=folder_desc", 55},
        {"page=12&per_page=5", 55},
        {"page=9223372036854775807&directory_id=2", 25},
        {"page=4611686018427387904&per_page=3&directory_id=1", 30},
        {"page=7&per_page=5&directory_id=1", 30},
    };
    for (const auto& c : cases) {
        auto body = get("/api/images?" + c.query);
        EXPECT_TRUE(body["images"].empty()) << c.query;
        EXPECT_EQ(body["total"], c.total) << c.query;
        const auto per_page = body["per_page"].get<std::int64_t>();
        // Rounds up using the per_page in the answer, since some cases leave it to the default: 55
        // rows at 400 give 454 / 400 = 1 page.
        EXPECT_EQ(body["total_pages"], (c.total + per_page - 1) / per_page) << c.query;
    }
    // The last page that holds anything is still answered in full.
    auto last = get("/api/images?page=11&per_page=5");
    EXPECT_EQ(last["images"].size(), 5u);
    // The requested page number is echoed back, not lowered to the last page.
    EXPECT_EQ(get("/api/images?page=9223372036854775807")["page"], 9223372036854775807LL);
}

TEST_F(ListRoute, FolderView) {
    for (int i = 1; i <= 3; ++i) add(1, i, "/m/Photos", fmt::format("2024-01-0{} 00:00:00", i));
    for (int i = 1; i <= 4; ++i) add(2, i, "/m/Photos", fmt::format("2024-03-0{} 00:00:00", i));
    // A folder with a single image gets no entry of its own, while /z/archive, with one image in
    // each directory, does: the directories are counted together.
    add(1, 10, "/m/single", "2024-01-01 00:00:00");
    add(1, 11, "/z/archive", "2024-01-01 00:00:00");
    add(2, 11, "/z/archive", "2024-01-01 00:00:00");
    add(1, 20, "", "2024-01-01 00:00:00");
    add(2, 20, "", "2024-01-01 00:00:00");
    // Both values are out of range and are pulled in: per_page down to 500, page up to 1.
    auto body = get("/api/images/folders?per_page=1000&page=0");
    EXPECT_EQ(body["per_page"], 500);
    EXPECT_EQ(body["page"], 1);
    EXPECT_EQ(body["total"], 3);
    const auto& folders = body["folders"];
    ASSERT_EQ(folders.size(), 3u);
    // Case is ignored in the order; a bytewise sort would put Photos before archive.
    EXPECT_EQ(folders[0]["name"], "archive");
    EXPECT_EQ(folders[1]["name"], "Photos");
    EXPECT_EQ(folders[1]["count"], 7);
    // The thumbnail comes from the folder's newest image across both directories, here id 4 of
    // directory 2, dated 2024-03-04.
    EXPECT_EQ(folders[1]["thumbnail_url"],
              fmt::format("/api/images/4/thumbnail?directory_id=2&library_id={}&file_hash=h2-4", library->uuid));
    EXPECT_EQ(folders[2]["name"], "Unfiled");
    EXPECT_TRUE(folders[2]["path"].is_null());
    auto past = get("/api/images/folders?page=5");
    EXPECT_TRUE(past["folders"].empty());
    EXPECT_EQ(past["total"], 3);
}

// A statement that fails part-way through the folders' rows is a database error, not a shorter
// list of folders.
TEST_F(ListRoute, AFolderReadThatFailsIsADatabaseError) {
    for (int i = 1; i <= 3; ++i) add(1, i, "/m/Photos", fmt::format("2024-01-0{} 00:00:00", i));
    for (int i = 1; i <= 3; ++i) add(2, i, "/m/Other", fmt::format("2024-02-0{} 00:00:00", i));
    api.exec("INSERT INTO tags (id, name, category) VALUES (1, 'sky', 'general')");
    for (int i = 1; i <= 3; ++i) {
        auto c = library->directory_dbs.get(1)->get();
        ASSERT_TRUE(c->get().exec(fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, 1)", i)));
    }
    // Shows that the tag filter works before anything is broken; only /m/Photos has tagged images.
    EXPECT_EQ(get("/api/images/folders?tags=sky")["total"], 1);
    {
        auto c = library->directory_dbs.get(2)->get();
        // The view takes over the table's name, so the route's queries still find images.
        // json('x') raises its error only when the row with id 2 is evaluated, so the statement
        // starts normally and fails while rows are being read.
        ASSERT_TRUE(c->get().exec(
            "ALTER TABLE images RENAME TO stored_images; CREATE VIEW images AS SELECT id, filename, file_hash, "
            "CASE WHEN id = 2 THEN json('x') ELSE import_source END AS import_source, created_at, file_modified_at, "
            "width, height, is_favorite, rating FROM stored_images"));
    }
    EXPECT_EQ(get("/api/images/folders", 500)["detail"], "Database error: malformed JSON");
    api.exec(
        "ALTER TABLE tags RENAME TO stored_tags; CREATE VIEW tags AS SELECT CASE WHEN name = 'sky' THEN json('x') ELSE "
        "id END AS id, name, category FROM stored_tags");
    // Limiting the request to directory 1, whose images table is intact, means the error can only
    // come from the tags view.
    EXPECT_EQ(get("/api/images/folders?tags=sky&directory_id=1", 500)["detail"], "Database error: malformed JSON");
}

}  // namespace
}  // namespace mirrowdale::testing
