// The image list queries on real directory databases: each filter, merged paging, the agreement
// of split and single databases, deep pages, failures, concurrency and the library-wide tables.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "db/image_tables.hpp"
#include "db/pragma_customizer.hpp"
#include "routes/images/list/list.hpp"
#include "routes/images/list_fixture.hpp"
#include "server/api_error.hpp"
#include "services/image_search/items.hpp"
#include "services/image_search/ordering.hpp"
#include "state/app_state.hpp"
#include "support/fixture_library.hpp"
#include "support/json_keys.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::routes::images {
namespace {

using namespace services::image_search;

// One directory of a library, its filter's tags resolved there first, as the search does.
util::ApiResult<ImagePage> query_one(const db::Library& lib, std::int64_t id, const std::optional<std::string>& name,
                                     const ImageListFilter& f, const Page& page) {
    ResolvedTags tags;
    {
        auto c = lib.pool.get();
        if (!c) return std::unexpected(util::pool_error(c.error()));
        auto resolved = resolve_filter_tags(c->get(), f);
        if (!resolved) return std::unexpected(util::db_error(resolved.error()));
        tags = std::move(*resolved);
    }
    auto pool = lib.directory_dbs.get(id);
    if (!pool) return std::unexpected(util::ApiError::internal(pool.error()));
    return query_directory_images(*pool, id, lib, tags, name, f, page, lib.uuid);
}

using nlohmann::json;
using testing::ListFixture;

const auto kHost = boost::asio::ip::make_address("127.0.0.1");

state::AppState state_for(std::vector<db::LibraryRef> libraries) {
    auto inner = std::make_shared<state::AppStateInner>();
    inner->libraries = std::make_shared<db::LibraryRegistry>(libraries.front());
    for (std::size_t i = 1; i < libraries.size(); ++i) {
        db::Library copy{libraries[i]->uuid, libraries[i]->name, libraries[i]->root,
                         db::new_directory_db_cache(libraries[i]->root), libraries[i]->pool};
        inner->libraries->register_library(std::move(copy));
    }
    return state::AppState(inner);
}

ImageListFilter sorted_by(std::string sort) {
    ImageListFilter f;
    f.sort = std::move(sort);
    return f;
}

// Page `page` (from 1) of `per_page`, as the route reads it.
Page page_of(std::int64_t page, std::int64_t per_page) { return {page_offset(page, per_page), per_page}; }

std::set<std::int64_t> ids_of(const ImagePage& page) {
    std::set<std::int64_t> ids;
    for (const auto& i : page.items) ids.insert(i["id"].get<std::int64_t>());
    return ids;
}

std::vector<std::string> hashes_of(const ImagePage& page) {
    std::vector<std::string> out;
    for (const auto& i : page.items) out.push_back(i["file_hash"].get<std::string>());
    return out;
}

ImagePage must(util::ApiResult<ImagePage> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : ImagePage{};
}

std::string utc_text(time_t t, bool rfc) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, rfc ? "%Y-%m-%dT%H:%M:%S+00:00" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One directory whose images table still lets a rating be NULL, as older databases do.
class FilterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto file = fx.library().directory_dbs.directories_folder() / "1.db";
        auto c = db::Connection::open(file);
        ASSERT_TRUE(c);
        std::string table(db::detail::kImagesTableSql);
        table.replace(table.find("rating TEXT NOT NULL DEFAULT 'pg'"), 33, "rating TEXT DEFAULT 'pg'");
        ASSERT_TRUE(c->exec(table));
        fx.add_directory(1);
        fx.add_tag(1, "sky");
        fx.add_tag(2, "sea");

        // "Today" in a zone five hours behind UTC, around its midnight.
        setenv("TZ", "UTC+5", 1);
        tzset();
        now = std::chrono::system_clock::from_time_t(1765800000);  // 2025-12-15 12:00 UTC
        time_t t = std::chrono::system_clock::to_time_t(now);
        struct tm local {};
        localtime_r(&t, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        const time_t midnight = mktime(&local);

        const std::string old = "2020-01-01 00:00:00";
        fx.add_image(1, 1, {{"rating", "pg"}, {"width", 1280}, {"height", 720}, {"created_at", utc_text(midnight + 60, true)}, {"import_source", "/src/a"}});
        fx.add_image(1, 2, {{"rating", "x"}, {"num_faces", 0}, {"width", 720}, {"height", 1280}, {"created_at", utc_text(midnight - 60, false)}, {"import_source", "/src/a"}});
        fx.add_image(1, 3, {{"rating", nullptr}, {"num_faces", 2}, {"width", 1920}, {"height", 700}, {"created_at", old}, {"max_detected_age", 30}});
        fx.add_image(1, 4, {{"rating", "xxx"}, {"created_at", utc_text(midnight + 60, false)}, {"import_source", "/src/b"}});
        fx.add_image(1, 5, {{"rating", "r"}, {"created_at", utc_text(midnight - 60, true)}, {"import_source", "/src/b"}}, "mp4");
        fx.add_image(1, 6, {{"rating", "pg"}, {"created_at", old}, {"import_source", "/src/b"}}, "tif");
        fx.add_image(1, 7, {{"rating", "pg"}, {"created_at", old}});  // its only file goes missing below
        fx.add_image(1, 8, {{"rating", "pg"}, {"created_at", old}});  // discarded in curation below
        fx.directory_exec(1, "UPDATE image_files SET file_status = 'missing' WHERE image_id = 7;"
                             "UPDATE image_files SET curation_discarded_at = '2026-01-01' WHERE image_id = 8;"
                             "UPDATE image_files SET file_status = 'drive_offline' WHERE image_id = 6;");
        for (auto [image, tag] : {std::pair{1, 1}, {1, 2}, {2, 1}, {3, 2}}) fx.tag_image(1, image, tag);
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }

    std::set<std::int64_t> run(ImageListFilter f, std::int64_t* total = nullptr) {
        f.now = now;
        auto page = must(query_one(fx.library(), 1, "Dir 1", f, Page{0, 50}));
        if (total) *total = page.total;
        return ids_of(page);
    }

    ListFixture fx;
    util::SystemTime now;
};

TEST_F(FilterFixture, EachFilterSelectsWhatItSays) {
    struct Case {
        const char* name;
        std::function<void(ImageListFilter&)> set;
        std::set<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no filter: missing and discarded files are neither listed nor counted", [](auto&) {}, {1, 2, 3, 4, 5, 6}},
        {"every listed tag must be on the image", [](auto& f) { f.tags = {"sky", "sea"}; }, {1}},
        {"an unknown tag empties the page", [](auto& f) { f.tags = {"sky", "nosuch"}; }, {}},
        {"an unknown excluded tag changes nothing", [](auto& f) { f.exclude_tags = {"nosuch"}; }, {1, 2, 3, 4, 5, 6}},
        {"an excluded tag removes its images", [](auto& f) { f.exclude_tags = {"sky"}; }, {3, 4, 5, 6}},
        {"a NULL rating passes a rating filter", [](auto& f) { f.rating = {"x"}; }, {2, 3}},
        {"has_faces false takes NULL and zero", [](auto& f) { f.has_faces = false; }, {1, 2, 4, 5, 6}},
        {"has_faces true", [](auto& f) { f.has_faces = true; }, {3}},
        {"min_height is the shorter side, both orientations", [](auto& f) { f.min_height = 720; }, {1, 2}},
        {"min_width selects nothing", [](auto& f) { f.min_width = 5000; }, {1, 2, 3, 4, 5, 6}},
        {"__unfiled__ is images without a source", [](auto& f) { f.import_source = "__unfiled__"; }, {3}},
        {"__UNFILED__ is an ordinary name", [](auto& f) { f.import_source = "__UNFILED__"; }, {}},
        {"today starts at local midnight, in both stored forms", [](auto& f) { f.timeframe = "today"; }, {1, 4}},
        {"images only lists tif and leaves videos out", [](auto& f) { f.show_videos = false; }, {1, 2, 3, 4, 6}},
        {"videos only", [](auto& f) { f.show_images = false; }, {5}},
        {"neither kind", [](auto& f) { f.show_images = f.show_videos = false; }, {}},
        {"min_age reads the largest age", [](auto& f) { f.min_age = 18; }, {3}},
        {"an underscore in filename is a wildcard", [](auto& f) { f.filename = "im_3"; }, {3}},
        {"filename matches any part of a path", [](auto& f) { f.filename = "IMG3."; }, {3}},
    };
    for (const auto& c : cases) {
        ImageListFilter f;
        c.set(f);
        std::int64_t total = -1;
        EXPECT_EQ(run(f, &total), c.expected) << c.name;
        EXPECT_EQ(total, static_cast<std::int64_t>(c.expected.size())) << c.name;
    }
}

TEST_F(FilterFixture, ItemsCarryTheirFieldsInByteOrder) {
    auto page = must(query_one(fx.library(), 1, "Dir 1", ImageListFilter{}, Page{0, 50}));
    ASSERT_FALSE(page.items.empty());
    const auto& item = page.items.front();
    EXPECT_EQ(
        testing::keys_of(item),
        testing::words("cfg_scale created_at directory_id directory_name duration file_hash file_modified_at "
                       "file_path file_size file_status filename height id import_source is_favorite library_id "
                       "max_age min_age model_name negative_prompt num_faces original_filename prompt rating sampler "
                       "seed steps tags thumbnail_url url width"));
    EXPECT_EQ(item["thumbnail_url"], fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id={}&file_hash={}",
                                                 item["id"].get<std::int64_t>(), fx.library().uuid, item["file_hash"].get<std::string>()));
    EXPECT_EQ(item["directory_name"], "Dir 1");
    EXPECT_EQ(item["library_id"], fx.library().uuid);
}

// A page's files and tag links that fail part-way through their rows are a database error, not a
// page whose images lost their tags or paths.
TEST_F(FilterFixture, FilesOrTagLinksFailingWhileReadAreADatabaseError) {
    const std::vector<std::pair<std::string, std::string>> views = {
        {"image_tags",
         "SELECT image_id, CASE WHEN image_id = 2 THEN json('x') ELSE tag_id END AS tag_id, "
         "confidence, is_manual FROM stored"},
        {"image_files",
         "SELECT id, image_id, CASE WHEN image_id = 2 THEN json('x') ELSE original_path END AS "
         "original_path, file_extension, file_exists, file_status, curation_original_path, "
         "curation_discarded_at, last_verified_at, created_at FROM stored"},
    };
    for (const auto& [table, view] : views) {
        SCOPED_TRACE(table);
        fx.directory_exec(1, fmt::format("ALTER TABLE {0} RENAME TO stored; CREATE VIEW {0} AS {1}", table, view));
        ImageListFilter f;
        f.now = now;
        auto page = query_one(fx.library(), 1, "Dir 1", f, Page{0, 50});
        ASSERT_FALSE(page) << "a page of " << page->items.size() << " items";
        EXPECT_EQ(page.error().message, "Database error: malformed JSON");
        fx.directory_exec(1, fmt::format("DROP VIEW {0}; ALTER TABLE stored RENAME TO {0}", table));
    }
}

// The images of `connection` behind a view whose filename does not read on image 2.
void fail_reading_second_image(db::Connection& connection) {
    auto columns = connection.query_text(
        "SELECT group_concat(CASE WHEN name = 'filename' THEN 'CASE WHEN id = 2 THEN json(''x'') ELSE filename END "
        "AS filename' ELSE name END, ', ') FROM pragma_table_info('images')");
    ASSERT_TRUE(columns) << columns.error();
    auto done = connection.exec("ALTER TABLE images RENAME TO stored_images; CREATE VIEW images AS SELECT " + *columns +
                                " FROM stored_images");
    ASSERT_TRUE(done) << done.error();
}

// The page's own rows failing part-way are a database error, not a shorter page: in a
// directory's database and in the library-wide tables of library.db.
TEST(PageRows, ARowThatFailsWhileReadIsADatabaseError) {
    ListFixture split, wide;
    split.add_directory(1);
    for (int i = 1; i <= 3; ++i) split.add_image(1, i, {{"created_at", fmt::format("2024-01-0{} 00:00:00", i)}});
    wide.library_exec(
        "INSERT INTO watch_directories (id, path) VALUES (1, '/w');"
        "INSERT INTO images (id, filename, file_hash, created_at) VALUES (1, 'a.png', 'a', '2024-01-01'), "
        "(2, 'b.png', 'b', '2024-01-02'), (3, 'c.png', 'c', '2024-01-03');"
        "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES "
        "(1, '/w/a.png', 1), (2, '/w/b.png', 1), (3, '/w/c.png', 1)");
    auto wide_page = [&] {
        return collect_image_page(state_for({wide.ref()}), kHost, std::nullopt, std::nullopt, ImageListFilter{},
                                  Page{0, 50});
    };
    EXPECT_EQ(must(query_one(split.library(), 1, "Dir 1", ImageListFilter{}, Page{0, 50})).items.size(), 3u);
    EXPECT_EQ(must(wide_page()).items.size(), 3u);
    {
        auto c = split.library().directory_dbs.get(1)->get();
        ASSERT_TRUE(c);
        fail_reading_second_image(c->get());
    }
    {
        auto c = wide.library().pool.get();
        ASSERT_TRUE(c);
        fail_reading_second_image(c->get());
    }
    auto split_failed = query_one(split.library(), 1, "Dir 1", ImageListFilter{}, Page{0, 50});
    ASSERT_FALSE(split_failed) << "a page of " << split_failed->items.size() << " items";
    EXPECT_EQ(split_failed.error().message, "Database error: malformed JSON");
    auto wide_failed = wide_page();
    ASSERT_FALSE(wide_failed) << "a page of " << wide_failed->items.size() << " items";
    EXPECT_EQ(wide_failed.error().message, "Database error: malformed JSON");
}

// Two directories of 30 and 25 matching images; page 3 of 20 holds the last 15.
TEST(MergedList, PagesTheCombinedOrder) {
    ListFixture fx;
    fx.add_directory(1);
    fx.add_directory(2);
    for (int i = 1; i <= 30; ++i) fx.add_image(1, i, {{"created_at", fmt::format("2024-01-{:02} 00:00:00", i)}});
    for (int i = 1; i <= 25; ++i) fx.add_image(2, i, {{"created_at", fmt::format("2024-01-{:02} 12:00:00", i)}});
    auto state = state_for({fx.ref()});
    auto page = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, ImageListFilter{}, Page{40, 20}));
    EXPECT_EQ(page.total, 55);
    ASSERT_EQ(page.items.size(), 15u);
    // The oldest 15 of the 55: January 1 to 8 of the first directory and 1 to 7 of the second.
    EXPECT_EQ(page.items.back()["created_at"], "2024-01-01 00:00:00");
    EXPECT_EQ(page.items.back()["directory_id"], 1);
    EXPECT_EQ(page.items.front()["created_at"], "2024-01-08 00:00:00");
    EXPECT_EQ(page.items[1]["created_at"], "2024-01-07 12:00:00");
    // The same id from two directories is listed twice, each with its own directory.
    auto all = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, ImageListFilter{}, Page{0, 400}));
    int with_id_one = 0;
    for (const auto& i : all.items) with_id_one += i["id"] == 1;
    EXPECT_EQ(with_id_one, 2);
}

// A directory reads first about its share of the window by its count; one that holds far more of
// the window than that (here the whole first page) reads on in further batches, and the pages stay
// those of the combined order.
TEST(MergedList, ADirectoryHoldingTheWholeWindowReadsOnPastItsShare) {
    ListFixture fx;
    struct Row {
        std::string created_at;
        std::int64_t directory, id;
    };
    std::vector<Row> rows;
    for (std::int64_t d = 1; d <= 4; ++d) {
        fx.add_directory(d);
        for (std::int64_t i = 1; i <= 120; ++i) {
            // The first directory's images are all newer than every other's.
            auto at = fmt::format("{}-01-{:02} {:02}:{:02}:00", d == 1 ? 2025 : 2024, 1 + i % 28, d, i % 60);
            at[11] = static_cast<char>('0' + i / 60);  // the hour's first digit keeps every time distinct
            fx.add_image(d, i, {{"created_at", at}});
            rows.push_back({at, d, i});
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at > b.created_at; });
    auto state = state_for({fx.ref()});
    for (auto [page, per_page] : {std::pair<std::int64_t, std::int64_t>{1, 50}, {2, 50}, {3, 50}, {1, 200}}) {
        ImageListFilter f;
        const Page at = page_of(page, per_page);
        auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
        EXPECT_EQ(got.total, 480);
        ASSERT_EQ(got.items.size(), static_cast<std::size_t>(per_page)) << "page " << page << " of " << per_page;
        for (std::size_t k = 0; k < got.items.size(); ++k) {
            const auto& want = rows[static_cast<std::size_t>(at.offset) + k];
            EXPECT_EQ(got.items[k]["directory_id"], want.directory) << "page " << page << " row " << k;
            EXPECT_EQ(got.items[k]["id"], want.id) << "page " << page << " row " << k;
        }
    }
}

// Splitting one dataset over k directory databases gives the pages of a single database.
TEST(MergedList, SplitDirectoriesPageLikeOneDatabase) {
    testing::TempDir one_dir, split_dir;
    testing::FixtureOptions o;
    o.images = 700;
    o.tags = 40;
    o.seed = 7;
    o.ascii_names = true;
    o.directories = 1;
    auto one = testing::make_fixture_library(one_dir.path(), o);
    ASSERT_TRUE(one) << one.error();
    o.directories = 5;
    auto split = testing::make_fixture_library(split_dir.path(), o);
    ASSERT_TRUE(split) << split.error();
    auto one_ref = std::make_shared<db::Library>(std::move(one->library));
    auto split_ref = std::make_shared<db::Library>(std::move(split->library));
    auto one_state = state_for({one_ref});
    auto split_state = state_for({split_ref});

    const char* sorts[] = {"newest", "oldest", "filename_asc", "filename_desc", "folder_asc", "folder_desc",
                           "resolution_low", "resolution_high", "filesize_smallest", "filesize_largest",
                           "duration_shortest", "duration_longest", "bogus"};
    const std::pair<std::int64_t, std::int64_t> pages[] = {{1, 50}, {3, 50}, {2, 400}, {7, 37}, {40, 20}};
    for (const char* sort : sorts) {
        for (auto [page, per_page] : pages) {
            for (bool tagged : {false, true}) {
                auto f = sorted_by(sort);
                const Page at = page_of(page, per_page);
                if (tagged) f.tags = {"tag_0001"};
                auto single = must(collect_image_page(one_state, kHost, 1, std::nullopt, f, at));
                auto merged_one = must(collect_image_page(one_state, kHost, std::nullopt, std::nullopt, f, at));
                auto merged = must(collect_image_page(split_state, kHost, std::nullopt, std::nullopt, f, at));
                EXPECT_EQ(hashes_of(merged), hashes_of(single)) << sort << " page " << page << " of " << per_page;
                EXPECT_EQ(hashes_of(merged_one), hashes_of(single)) << sort << " page " << page;
                EXPECT_EQ(merged.total, single.total) << sort;
            }
        }
    }
}

// A generated library of `images` in `directories`, whose every directory database then runs
// `sql`, and its directories' ids; no library when the fixture could not be made.
std::pair<std::shared_ptr<db::Library>, std::vector<std::int64_t>> altered_fixture(const std::filesystem::path& root,
                                                                                   std::int64_t images, int directories,
                                                                                   std::uint64_t seed,
                                                                                   const std::string& sql) {
    testing::FixtureOptions o;
    o.images = images;
    o.directories = directories;
    o.tags = 30;
    o.seed = seed;
    auto made = testing::make_fixture_library(root, o);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return {};
    auto lib = std::make_shared<db::Library>(std::move(made->library));
    for (auto id : made->directory_ids) {
        auto c = db::Connection::open(lib->directory_dbs.directories_folder() / fmt::format("{}.db", id));
        EXPECT_TRUE(c && c->exec(sql)) << "directory " << id;
    }
    return {lib, made->directory_ids};
}

// The page the merge must give: every directory's first offset + per_page rows of its own list
// (which leaves out the rows that do not read), sorted together and cut; and their total.
std::pair<std::vector<std::string>, std::int64_t> gathered_page(const db::Library& lib,
                                                                const std::vector<std::int64_t>& directory_ids,
                                                                const ImageListFilter& f, const Page& page) {
    const std::int64_t window = page.offset + page.limit;
    std::vector<json> gathered;
    std::int64_t total = 0;
    for (auto id : directory_ids) {
        auto part = must(query_one(lib, id, std::nullopt, f, Page{0, window}));
        total += part.total;
        for (auto& item : part.items) gathered.push_back(std::move(item));
    }
    sort_merged_images(gathered, f.sort);
    std::vector<std::string> expected;
    for (std::int64_t i = page.offset; i < window && i < static_cast<std::int64_t>(gathered.size()); ++i)
        expected.push_back(gathered[static_cast<std::size_t>(i)]["file_hash"].get<std::string>());
    return {expected, total};
}

// Under the name and folder orders a directory gives the first offset + per_page rows of its own
// order (ASCII letters folded) and the merge orders what the directories gave with all of Unicode
// folded.  The merged page must be that, read in batches, whatever the names hold: letters whose
// cases differ beyond ASCII (Ä É à come in that order one way and à Ä É the other), missing names,
// a name stored as a blob, folders of such letters.
TEST(MergedList, NameAndFolderOrdersGiveTheWindowsSortedWhole) {
    testing::TempDir dir;
    auto [lib, ids] =
        altered_fixture(dir.path(), 800, 4, 11,
                        "UPDATE images SET import_source = 'ÖRDNER/' || id WHERE id % 13 = 0;"
                        "UPDATE images SET import_source = 'ördner/' || id WHERE id % 17 = 0;"
                        "UPDATE images SET import_source = 'Zed/Ærø' WHERE id % 19 = 0;"
                        "UPDATE images SET original_filename = CAST('Blob.png' AS BLOB) WHERE id % 97 = 0;"
                        "UPDATE images SET original_filename = 'Ä' || id WHERE id % 23 = 0;"
                        "UPDATE images SET original_filename = 'É' || id WHERE id % 31 = 0;"
                        "UPDATE images SET original_filename = 'à' || id WHERE id % 29 = 0;");
    ASSERT_TRUE(lib);
    auto state = state_for({lib});
    auto library_connection = lib->pool.get();
    ASSERT_TRUE(library_connection);

    const std::pair<std::int64_t, std::int64_t> pages[] = {{1, 50}, {3, 50}, {5, 37}, {2, 150}, {8, 50}, {16, 50}};
    for (const char* sort : {"filename_asc", "filename_desc", "folder_asc", "folder_desc"}) {
        for (auto [page, per_page] : pages) {
            auto f = sorted_by(sort);
            const Page at = page_of(page, per_page);
            auto [expected, total] = gathered_page(*lib, ids, f, at);
            auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
            EXPECT_EQ(hashes_of(got), expected) << sort << " page " << page << " of " << per_page;
            EXPECT_EQ(got.total, total) << sort;
        }
    }
}

// Under the orders that walk an index of their value alone, rows that do not read are still left
// out without taking a place, as when every row is read: found through each directory's index of
// such rows, or, in a directory that lacks that index, by reading the rows.
TEST(MergedList, RowsThatDoNotReadTakeNoPlaceInTheMergedOrder) {
    testing::TempDir dir;
    auto [lib, ids] = altered_fixture(dir.path(), 600, 3, 5,
                                      "UPDATE images SET width = 'wide' WHERE id % 11 = 0;"
                                      "UPDATE images SET filename = CAST('a.png' AS BLOB) WHERE id % 13 = 0;"
                                      "UPDATE images SET steps = 8589934592 WHERE id % 17 = 0;"
                                      "UPDATE images SET file_size = 2.5 WHERE id % 19 = 0;");
    ASSERT_TRUE(lib);
    {
        auto pool = lib->directory_dbs.get(ids.back());
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->get().value()->exec("DROP INDEX idx_images_unreadable"));
    }
    auto state = state_for({lib});
    const std::pair<std::int64_t, std::int64_t> pages[] = {{1, 50}, {4, 50}, {3, 37}, {2, 150}};
    for (const char* sort :
         {"newest", "oldest", "resolution_low", "resolution_high", "filesize_smallest", "filesize_largest"}) {
        for (auto [page, per_page] : pages) {
            auto f = sorted_by(sort);
            const Page at = page_of(page, per_page);
            auto [expected, total] = gathered_page(*lib, ids, f, at);
            ASSERT_EQ(expected.size(), static_cast<std::size_t>(per_page)) << "the fixture fills every page";
            auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
            EXPECT_EQ(hashes_of(got), expected) << sort << " page " << page << " of " << per_page;
            EXPECT_EQ(got.total, total) << sort;
        }
    }
}

// Under every stored order, deep pages included, a directory listed alone pages as its own
// statement does (names folded as the database folds them, rows that do not read taking their
// place), and the directories listed together page as their windows sorted whole: names whose
// folding differs beyond ASCII, missing names and rows that do not read all met at once.
TEST(MergedList, EveryStoredOrderPagesAsTheStatementsGiveIt) {
    testing::TempDir dir;
    auto [lib, ids] = altered_fixture(dir.path(), 450, 3, 13,
                                      "UPDATE images SET original_filename = 'Ä' || id WHERE id % 7 = 0;"
                                      "UPDATE images SET original_filename = 'à' || id WHERE id % 11 = 0;"
                                      "UPDATE images SET import_source = 'ÖRDNER/' || id WHERE id % 13 = 0;"
                                      "UPDATE images SET width = 'wide' WHERE id % 17 = 0;"
                                      "UPDATE images SET file_size = 2.5 WHERE id % 19 = 0;"
                                      "UPDATE images SET duration = id % 5 WHERE id % 3 = 0;");
    ASSERT_TRUE(lib);
    auto state = state_for({lib});
    const char* sorts[] = {"newest",
                           "oldest",
                           "filename_asc",
                           "filename_desc",
                           "folder_asc",
                           "folder_desc",
                           "resolution_low",
                           "resolution_high",
                           "filesize_largest",
                           "filesize_smallest",
                           "duration_shortest",
                           "duration_longest"};
    const std::pair<std::int64_t, std::int64_t> pages[] = {{1, 40}, {4, 30}, {3, 100}};
    for (const char* sort : sorts) {
        for (auto [page, per_page] : pages) {
            auto f = sorted_by(sort);
            const Page at = page_of(page, per_page);
            for (auto id : ids) {
                auto expected = must(query_one(*lib, id, std::nullopt, f, at));
                auto got = must(collect_image_page(state, kHost, id, std::nullopt, f, at));
                EXPECT_EQ(hashes_of(got), hashes_of(expected))
                    << sort << ", directory " << id << ", page " << page << " of " << per_page;
                EXPECT_EQ(got.total, expected.total);
            }
            auto [expected, total] = gathered_page(*lib, ids, f, at);
            auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
            EXPECT_EQ(hashes_of(got), expected) << sort << " page " << page << " of " << per_page;
            EXPECT_EQ(got.total, total) << sort;
        }
    }
}

// A random page is per_page different images drawn from all the directories' matching images, in
// no fixed order; the last page is as short as the page at its offset would be, and one past the end
// is empty.
TEST(MergedList, RandomPagesDrawDistinctImagesFromEveryDirectory) {
    ListFixture fx;
    fx.add_directory(1);
    fx.add_directory(2);
    for (int i = 1; i <= 30; ++i) fx.add_image(1, i, {});
    for (int i = 1; i <= 25; ++i) fx.add_image(2, 100 + i, {});
    auto state = state_for({fx.ref()});

    // 55 images: page 3 of 20 has 15, page 3 of 10 is full, page 4 of 20 is empty.
    auto last = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, sorted_by("random"), Page{40, 20}));
    EXPECT_EQ(last.total, 55);
    EXPECT_EQ(last.items.size(), 15u);
    EXPECT_EQ(ids_of(last).size(), 15u);
    EXPECT_EQ(must(collect_image_page(state, kHost, std::nullopt, std::nullopt, sorted_by("random"), Page{20, 10}))
                  .items.size(),
              10u);
    EXPECT_TRUE(must(collect_image_page(state, kHost, std::nullopt, std::nullopt, sorted_by("random"), Page{60, 20}))
                    .items.empty());

    std::set<std::int64_t> seen;
    int ascending = 0, with_three_of_one = 0;
    for (int draw = 0; draw < 300; ++draw) {
        auto page = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, sorted_by("random"), Page{0, 8}));
        ASSERT_EQ(page.items.size(), 8u);
        EXPECT_EQ(ids_of(page).size(), 8u);
        std::vector<std::int64_t> first;
        for (const auto& i : page.items) {
            seen.insert(i["id"].get<std::int64_t>());
            if (i["directory_id"] == 1) first.push_back(i["id"].get<std::int64_t>());
        }
        if (first.size() >= 3) {
            ++with_three_of_one;
            ascending += std::is_sorted(first.begin(), first.end());
        }
    }
    EXPECT_EQ(seen.size(), 55u);  // each image about 44 times
    ASSERT_GT(with_three_of_one, 100);
    EXPECT_LT(ascending, with_three_of_one / 2);  // a shuffled order is ascending about one time in six or fewer
}

// Every matching image is as likely on a random page as any other, whichever directory holds it and
// however its files lie: a directory of 300 images (ids spread out, some with a second file, some
// whose first file is missing, some never listed) beside one of 20 gives the small one a sixteenth
// of the draws, not half of them, and within the large one every kind of image comes up as often.
TEST(MergedList, RandomPagesDrawEveryImageAlikeAcrossDirectories) {
    ListFixture fx;
    fx.add_directory(1);
    fx.add_directory(2);
    // Image 3k + 1 for k = 1..320; the last 20 have no file that lists them.
    fx.directory_exec(
        1,
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 320) "
        "INSERT INTO images (id, filename, file_hash) SELECT 3 * k + 1, 'f' || k, 'big' || k FROM n;"
        "INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at) "
        "SELECT id, '/media/d1/a' || id || '.png', 'png', CASE WHEN id > 900 AND id % 2 = 0 THEN 'missing' "
        "ELSE 'available' END, CASE WHEN id > 900 AND id % 2 = 1 THEN '2026-01-01' END FROM images;"
        // a second file for every fourth image, and for every fourth but one, whose first is missing
        "INSERT INTO image_files (image_id, original_path, file_extension) SELECT id, '/media/d1/b' || id || "
        "'.png', 'png' FROM images WHERE id <= 901 AND (id - 1) / 3 % 4 IN (0, 1);"
        "UPDATE image_files SET file_status = 'missing' WHERE original_path LIKE '/media/d1/a%' AND "
        "image_id <= 901 AND (image_id - 1) / 3 % 4 = 1;");
    fx.directory_exec(2,
                      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20) "
                      "INSERT INTO images (id, filename, file_hash) SELECT k, 'f' || k, 'small' || k FROM n;"
                      "INSERT INTO image_files (image_id, original_path, file_extension) "
                      "SELECT id, '/media/d2/' || id || '.png', 'png' FROM images;");
    auto state = state_for({fx.ref()});

    std::map<std::pair<std::int64_t, std::int64_t>, int> seen;  // (directory, id) → pages it was on
    int small = 0;
    constexpr int kPages = 600;
    for (int p = 0; p < kPages; ++p) {
        auto page =
            must(collect_image_page(state, kHost, std::nullopt, std::nullopt, sorted_by("random"), Page{0, 10}));
        ASSERT_EQ(page.total, 320);
        ASSERT_EQ(page.items.size(), 10u);
        std::set<std::pair<std::int64_t, std::int64_t>> on_page;
        for (const auto& i : page.items) {
            const auto key = std::pair{i["directory_id"].get<std::int64_t>(), i["id"].get<std::int64_t>()};
            on_page.insert(key);
            ++seen[key];
            small += key.first == 2;
        }
        EXPECT_EQ(on_page.size(), 10u);
    }
    // 6000 draws, a sixteenth of them (375) from the small directory; the bounds are over five
    // standard deviations wide.
    EXPECT_GT(small, 275);
    EXPECT_LT(small, 475);
    // Each image about 19 times: every listed one shows, nothing else does.
    EXPECT_EQ(seen.size(), 320u);
    for (const auto& [key, n] : seen) {
        if (key.first == 1) {
            EXPECT_LE(key.second, 901) << key.second;
        }
    }
    // Within the large directory: lower and upper ids, images with two files, with their first file
    // missing, with one file, each about equally often (the bounds are over six deviations wide).
    std::map<std::string, std::pair<int, int>> groups;  // draws, images
    for (const auto& [key, n] : seen) {
        if (key.first != 1) continue;
        const std::int64_t k = (key.second - 1) / 3;
        const char* files = k % 4 == 0 ? "two files" : k % 4 == 1 ? "first file missing" : "one file";
        for (const std::string& group : {std::string(files), std::string(k <= 150 ? "lower ids" : "upper ids")}) {
            groups[group].first += n;
            groups[group].second += 1;
        }
    }
    ASSERT_EQ(groups.size(), 5u);
    for (const auto& [group, counts] : groups) {
        const double mean = static_cast<double>(counts.first) / counts.second;
        EXPECT_GT(mean, 18.75 * 0.8) << group;
        EXPECT_LT(mean, 18.75 * 1.2) << group;
    }
}

// A random page applies every filter exactly and gives each image as the other orders give it: its
// items are items of the same filter's newest pages, and its total is theirs.
TEST(MergedList, RandomPagesHoldTheFilteredItemsOfTheOtherOrders) {
    testing::TempDir dir;
    testing::FixtureOptions o;
    o.images = 600;
    o.directories = 4;
    o.tags = 30;
    o.seed = 5;
    auto made = testing::make_fixture_library(dir.path(), o);
    ASSERT_TRUE(made) << made.error();
    auto lib = std::make_shared<db::Library>(std::move(made->library));
    auto state = state_for({lib});
    struct Case {
        const char* name;
        std::function<void(ImageListFilter&)> set;
    };
    const std::vector<Case> cases = {
        {"no filter", [](auto&) {}},
        {"a common tag", [](auto& f) { f.tags = {"tag_0001"}; }},
        {"two tags",
         [](auto& f) {
             f.tags = {"tag_0001", "tag_0003"};
         }},
        {"an excluded tag", [](auto& f) { f.exclude_tags = {"tag_0001"}; }},
        {"favourites", [](auto& f) { f.favorites_only = true; }},
        {"no favourites", [](auto& f) { f.exclude_favorites = true; }},
        {"a rating", [](auto& f) { f.rating = {"pg13"}; }},
        {"a file name", [](auto& f) { f.filename = "1"; }},
        {"a minimum side", [](auto& f) { f.min_height = 1000; }},
        {"a tag nobody has", [](auto& f) { f.tags = {"no such tag"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::pair<std::int64_t, std::int64_t>, json> expected;
        std::int64_t total = -1;
        for (std::int64_t page = 1;; ++page) {
            ImageListFilter f;
            const Page at = page_of(page, 400);
            c.set(f);
            auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
            total = got.total;
            for (auto& i : got.items)
                expected.emplace(std::pair{i["directory_id"].get<std::int64_t>(), i["id"].get<std::int64_t>()},
                                 std::move(i));
            if (at.offset + 400 >= total) break;
        }
        ASSERT_EQ(static_cast<std::int64_t>(expected.size()), total);
        for (auto [page, per_page] : {std::pair<std::int64_t, std::int64_t>{1, 50}, {2, 50}, {1, 7}, {2, 400}}) {
            for (int draw = 0; draw < 3; ++draw) {
                auto f = sorted_by("random");
                const Page at = page_of(page, per_page);
                c.set(f);
                auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
                EXPECT_EQ(got.total, total);
                EXPECT_EQ(static_cast<std::int64_t>(got.items.size()),
                          std::clamp<std::int64_t>(total - at.offset, 0, per_page))
                    << "page " << page << " of " << per_page;
                for (const auto& i : got.items) {
                    auto it = expected.find({i["directory_id"].get<std::int64_t>(), i["id"].get<std::int64_t>()});
                    ASSERT_NE(it, expected.end()) << i.dump();
                    EXPECT_EQ(i, it->second);
                }
            }
        }
    }
}

// A connection set-up that lowers SQLite's limit on parameters, so deep pages cross it quickly.
struct LowParameterLimit : db::ConnectionCustomizer {
    std::string debug() const override { return "LowParameterLimit"; }
    db::Result<void> on_acquire(db::Connection& c) const override {
        sqlite3_limit(c.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 40);
        return db::pragma_customizer_on_acquire(c);
    }
    void on_release(db::Connection c) const override { db::pragma_customizer_on_release(std::move(c)); }
};

TEST(MergedList, DeepPagesKeepEveryDirectoryPastTheParameterLimit) {
    testing::TempDir dir;
    testing::FixtureOptions o;
    o.images = 900;
    o.directories = 3;
    o.tags = 30;
    auto made = testing::make_fixture_library(dir.path(), o);
    ASSERT_TRUE(made) << made.error();
    auto normal = std::make_shared<db::Library>(std::move(made->library));
    auto options = db::PoolOptions::directory_db();
    options.customizer = std::make_shared<LowParameterLimit>();
    auto limited = std::make_shared<db::Library>(
        db::Library{normal->uuid, normal->name, normal->root, db::new_directory_db_cache(normal->root, options), normal->pool});

    testing::LogCapture log;
    for (auto [page, per_page] : {std::pair<std::int64_t, std::int64_t>{1, 400}, {3, 100}, {2, 300}}) {
        ImageListFilter f;
        const Page at = page_of(page, per_page);
        auto expected = must(collect_image_page(state_for({normal}), kHost, std::nullopt, std::nullopt, f, at));
        auto got = must(collect_image_page(state_for({limited}), kHost, std::nullopt, std::nullopt, f, at));
        EXPECT_EQ(hashes_of(got), hashes_of(expected));
        EXPECT_EQ(got.total, expected.total);
        std::set<std::int64_t> directories;
        for (const auto& i : got.items) directories.insert(i["directory_id"].get<std::int64_t>());
        EXPECT_EQ(directories.size(), 3u);
        // Every item has its file and its tags, looked up in chunks.
        for (const auto& i : got.items) EXPECT_FALSE(i["file_path"].is_null());
    }
    EXPECT_EQ(log.count("[Images]"), 0u);

    auto pool = limited->directory_dbs.get(1);
    auto c = pool->get();
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 900; ++id) ids.push_back(id);
    auto files = fetch_page_files(c->get(), ids);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), static_cast<std::size_t>(made->images_per_directory[0]));
}

// A directory whose queries fail is not left out unseen: the page of the others names it as
// unreadable (its database is sound, so nothing is set aside).
TEST(MergedList, AFailingDirectoryIsLoggedAndNamedInTheAnswer) {
    ListFixture fx;
    fx.add_directory(1);
    fx.add_directory(2);
    fx.add_image(1, 1, {});
    fx.add_image(2, 1, {});
    fx.directory_exec(2, "DROP TABLE image_tags");
    testing::LogCapture log;
    ImageListFilter f;
    f.exclude_tags = {"sky"};
    fx.add_tag(1, "sky");
    auto page = must(collect_image_page(state_for({fx.ref()}), kHost, std::nullopt, std::nullopt, f, Page{0, 50}));
    EXPECT_EQ(page.total, 1);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0]["directory_id"], 1);
    auto lines = log.tagged("[Images] Error querying directory 2: Internal error: Database error:");
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_EQ(page.unavailable.size(), 1u);
    EXPECT_EQ(page.unavailable[0].directory_id, 2);
    EXPECT_EQ(page.unavailable[0].library_id, fx.library().uuid);
    EXPECT_EQ(page.unavailable[0].status, "unreadable");
    EXPECT_FALSE(fx.library().directory_dbs.is_damaged(2));
}

// Every request takes one connection of library.db and never waits for a second one, so a small
// pool serves many requests at once without running into its time-out.
TEST(MergedList, ConcurrentRequestsNeverWaitForASecondLibraryConnection) {
    testing::TempDir dir;
    auto pool_options = db::PoolOptions::library_db();
    pool_options.max_size = 3;
    pool_options.connection_timeout = std::chrono::milliseconds(5000);
    auto opened = db::open_library(dir.path(), "Small pool", pool_options);
    ASSERT_TRUE(opened);
    auto lib = std::make_shared<db::Library>(std::move(*opened));
    {
        auto c = lib->pool.get();
        ASSERT_TRUE(c->get().exec("INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');"
                                  "INSERT INTO tags (id, name) VALUES (1, 'sky')"));
    }
    for (int d : {1, 2}) {
        auto pool = lib->directory_dbs.get(d);
        auto c = pool->get();
        ASSERT_TRUE(c->get().exec("INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1');"
                                  "INSERT INTO image_files (image_id, original_path) VALUES (1, '/a/a.png');"
                                  "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1)"));
    }
    auto state = state_for({lib});
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < 5; ++r) {
                ImageListFilter f;
                f.tags = {"sky"};
                auto page = collect_image_page(state, kHost, std::nullopt, std::nullopt, f, Page{0, 50});
                if (!page || page->total != 2) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

// Totals are kept between requests while a directory's content stays the same; every change that
// a filter can see must show in the next request, whether it was written on one of the pool's own
// connections (which the list may use next) or on another connection altogether.
TEST(MergedList, TotalsFollowEveryChangeBetweenRequests) {
    struct Case {
        const char* name;
        std::function<void(ImageListFilter&)> set;
        std::int64_t directory;  // where the change is written; 0: library.db
        const char* change;
        std::int64_t before, after;
    };
    const std::vector<Case> cases = {
        {"an import", [](auto&) {}, 1,
         "INSERT INTO images (id, filename, file_hash) VALUES (10, 'n.png', 'hash10');"
         "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (10, '/media/d1/n.png', 'png')",
         7, 8},
        {"a deletion", [](auto&) {}, 2, "DELETE FROM image_files WHERE image_id = 2; DELETE FROM images WHERE id = 2", 7, 6},
        {"a discard", [](auto&) {}, 1, "UPDATE image_files SET curation_discarded_at = '2026-01-01' WHERE image_id = 3", 7, 6},
        {"a file found missing", [](auto&) {}, 2, "UPDATE image_files SET file_status = 'missing' WHERE image_id = 1", 7, 6},
        {"a favourite", [](auto& f) { f.favorites_only = true; }, 2, "UPDATE images SET is_favorite = 1 WHERE id = 3", 0, 1},
        {"a favourite, when favourites are left out", [](auto& f) { f.exclude_favorites = true; }, 1, "UPDATE images SET is_favorite = 1 WHERE id = 4", 7, 6},
        {"a rating", [](auto& f) { f.rating = {"x"}; }, 1, "UPDATE images SET rating = 'x' WHERE id = 1", 0, 1},
        {"a tag", [](auto& f) { f.tags = {"sky"}; }, 2, "INSERT INTO image_tags (image_id, tag_id) VALUES (3, 1)", 1, 2},
        {"a tag name that comes to exist", [](auto& f) { f.tags = {"sea"}; }, 0, "INSERT INTO tags (id, name) VALUES (2, 'sea')", 0, 1},
        {"a directory that stops showing images", [](auto&) {}, 0, "UPDATE watch_directories SET show_images = 0 WHERE id = 2", 7, 4},
    };
    for (bool own_pool : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, written {}", c.name, own_pool ? "through the pool" : "on another connection"));
            ListFixture fx;
            fx.add_directory(1);
            fx.add_directory(2);
            fx.add_tag(1, "sky");
            for (int i = 1; i <= 4; ++i) fx.add_image(1, i, {});
            for (int i = 1; i <= 3; ++i) fx.add_image(2, i, {});
            fx.tag_image(2, 1, 1);
            fx.tag_image(1, 2, 2);  // a link to a tag that has no name yet
            auto state = state_for({fx.ref()});
            ImageListFilter f;
            c.set(f);
            auto total = [&] {
                return must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, Page{0, 50})).total;
            };
            auto single_total = [&] {
                return must(collect_image_page(state, kHost, 2, std::nullopt, f, Page{0, 50})).total;
            };
            EXPECT_EQ(total(), c.before);
            EXPECT_EQ(total(), c.before);  // the second answer comes from what was kept
            const auto single_before = single_total();
            if (own_pool) {
                if (c.directory == 0) fx.library_exec(c.change);
                else fx.directory_exec(c.directory, c.change);
            } else {
                auto file = c.directory == 0 ? fx.root() / "library.db"
                                             : fx.library().directory_dbs.directories_folder() / fmt::format("{}.db", c.directory);
                auto other = db::Connection::open(file);
                ASSERT_TRUE(other) << other.error();
                ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000;"));
                auto r = other->exec(c.change);
                ASSERT_TRUE(r) << r.error();
            }
            EXPECT_EQ(total(), c.after);
            EXPECT_EQ(total(), c.after);
            if (c.directory == 2) {
                EXPECT_EQ(single_total() - single_before, c.after - c.before);
            }
        }
    }
}

// Pages are cut from orders kept between requests. Every change that a filter or an order can see
// must show in the next page, merged or of one directory, under every order, as a fresh read of
// each directory gives it: whether it was written on one of the pool's own connections or on
// another connection altogether.
TEST(MergedList, KeptPagesFollowEveryChangeBetweenRequests) {
    struct Case {
        const char* name;
        std::function<void(ImageListFilter&)> set;
        std::int64_t directory;  // where the change is written; 0: library.db
        const char* change;
    };
    const std::vector<Case> cases = {
        {"an import", [](auto&) {}, 2,
         "INSERT INTO images (id, filename, file_hash, original_filename, created_at, width, height) VALUES "
         "(500, 'n.png', 'hash500', 'a_first.png', '2031-01-01T00:00:00+00:00', 9000, 9000);"
         "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (500, '/media/d2/n.png', 'png')"},
        {"a deletion", [](auto&) {}, 1,
         "DELETE FROM image_tags WHERE image_id = 40; DELETE FROM image_files WHERE image_id = 40; DELETE FROM images "
         "WHERE id = 40"},
        {"a tag", [](auto& f) { f.tags = {"sky"}; }, 2, "INSERT INTO image_tags (image_id, tag_id) VALUES (40, 1)"},
        {"a tag taken off", [](auto& f) { f.tags = {"sky"}; }, 1,
         "DELETE FROM image_tags WHERE image_id = 39 AND tag_id = 1"},
        {"a tag name that comes to exist", [](auto& f) { f.tags = {"sea"}; }, 0,
         "INSERT INTO tags (id, name) VALUES (2, 'sea')"},
        {"a rating, under a rating filter", [](auto& f) { f.rating = {"x"}; }, 1,
         "UPDATE images SET rating = 'x' WHERE id = 38"},
        {"a favourite", [](auto& f) { f.favorites_only = true; }, 2, "UPDATE images SET is_favorite = 1 WHERE id = 39"},
        {"a discard", [](auto&) {}, 1,
         "UPDATE image_files SET curation_discarded_at = '2026-01-01' WHERE image_id = 37"},
        {"a file found missing", [](auto&) {}, 2, "UPDATE image_files SET file_status = 'missing' WHERE image_id = 38"},
        {"a new name, size and time", [](auto&) {}, 1,
         "UPDATE images SET original_filename = 'Ä_renamed.png', width = 1, file_modified_at = "
         "'2032-01-01T00:00:00+00:00' WHERE id = 2"},
    };
    // A date, a name (which folds apart) and a number order; pages at the start, deeper, and one past
    // the tag filter's end.
    const char* sorts[] = {"newest", "filename_asc", "resolution_high"};
    const std::pair<std::int64_t, std::int64_t> pages[] = {{1, 5}, {4, 5}, {2, 30}};
    for (bool own_pool : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(
                fmt::format("{}, written {}", c.name, own_pool ? "through the pool" : "on another connection"));
            ListFixture fx;
            fx.add_tag(1, "sky");
            for (std::int64_t d = 1; d <= 2; ++d) {
                fx.add_directory(d);
                // 40 images a directory, their orders interleaved across the two; every third is
                // tagged, every fourth a favourite, every fifth rated x; a few share a name.
                std::string rows;
                for (std::int64_t i = 1; i <= 40; ++i) {
                    rows += fmt::format(
                        "INSERT INTO images (id, filename, file_hash, original_filename, created_at, width, height, "
                        "file_size, is_favorite, rating) VALUES ({0}, 'f{0}.png', 'hash{0}', 'n{1:03}.png', "
                        "'2025-01-01T00:{2:02}:{3:02}+00:00', {4}, 100, {5}, {6}, '{7}');"
                        "INSERT INTO image_files (image_id, original_path, file_extension) VALUES ({0}, "
                        "'/media/d{8}/f{0}.png', 'png');",
                        i, (i * 7 + d * 3) % 37, i, d * 20, (i * 37 + d * 11) % 500 + 100, (i * 13 + d) % 29,
                        i % 4 == 0 ? 1 : 0, i % 5 == 0 ? "x" : "pg", d);
                    if (i % 3 == 0) rows += fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, 1);", i);
                }
                if (d == 1)
                    rows += "INSERT INTO image_tags (image_id, tag_id) VALUES (2, 2);";  // a tag with no name yet
                fx.directory_exec(d, "BEGIN;" + rows + "COMMIT;");
            }
            auto state = state_for({fx.ref()});
            auto name_of = [](std::int64_t d) { return std::optional<std::string>(fmt::format("Dir {}", d)); };
            // Every page of every order, merged and of each directory, checked against a fresh
            // read of each directory in SQL; the pages answered, for telling before from after.
            auto check_all = [&] {
                std::vector<json> seen;
                for (const char* sort : sorts) {
                    for (auto [page, per_page] : pages) {
                        auto f = sorted_by(sort);
                        const Page at = page_of(page, per_page);
                        c.set(f);
                        const std::int64_t window = at.offset + at.limit;
                        std::vector<json> gathered;
                        std::int64_t total = 0;
                        for (std::int64_t d = 1; d <= 2; ++d) {
                            auto part = must(query_one(fx.library(), d, name_of(d), f, Page{0, window}));
                            total += part.total;
                            for (auto& item : part.items) gathered.push_back(std::move(item));
                            auto single = must(query_one(fx.library(), d, name_of(d), f, at));
                            auto got = must(collect_image_page(state, kHost, d, std::nullopt, f, at));
                            EXPECT_EQ(got.items, single.items) << sort << ", directory " << d << ", page " << page;
                            EXPECT_EQ(got.total, single.total) << sort << ", directory " << d;
                            seen.insert(seen.end(), got.items.begin(), got.items.end());
                        }
                        sort_merged_images(gathered, f.sort);
                        std::vector<json> expected;
                        for (std::int64_t i = at.offset; i < window && i < static_cast<std::int64_t>(gathered.size());
                             ++i)
                            expected.push_back(gathered[static_cast<std::size_t>(i)]);
                        auto got = must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at));
                        EXPECT_EQ(got.items, expected) << sort << ", page " << page << " of " << per_page;
                        EXPECT_EQ(got.total, total) << sort;
                        seen.insert(seen.end(), got.items.begin(), got.items.end());
                        seen.push_back(got.total);
                    }
                }
                // A random page as long as the list holds every matching image, merged and of each
                // directory, in some order.
                auto by_id = [](std::vector<json> items) {
                    std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
                        return std::pair(a["directory_id"].get<std::int64_t>(), a["id"].get<std::int64_t>()) <
                               std::pair(b["directory_id"].get<std::int64_t>(), b["id"].get<std::int64_t>());
                    });
                    return items;
                };
                auto f = sorted_by("random");
                const Page at = page_of(1, 100);
                c.set(f);
                std::vector<json> every;
                for (std::int64_t d = 1; d <= 2; ++d) {
                    auto all = must(query_one(fx.library(), d, name_of(d), f, at));
                    auto got = must(collect_image_page(state, kHost, d, std::nullopt, f, at));
                    EXPECT_EQ(by_id(got.items), by_id(all.items)) << "random, directory " << d;
                    every.insert(every.end(), all.items.begin(), all.items.end());
                }
                auto got = by_id(must(collect_image_page(state, kHost, std::nullopt, std::nullopt, f, at)).items);
                EXPECT_EQ(got, by_id(every)) << "random";
                seen.insert(seen.end(), got.begin(), got.end());
                return seen;
            };
            const auto before = check_all();
            EXPECT_EQ(check_all(), before);  // the second answers come from what was kept
            if (own_pool) {
                if (c.directory == 0)
                    fx.library_exec(c.change);
                else
                    fx.directory_exec(c.directory, c.change);
            } else {
                auto file = c.directory == 0
                                ? fx.root() / "library.db"
                                : fx.library().directory_dbs.directories_folder() / fmt::format("{}.db", c.directory);
                auto other = db::Connection::open(file);
                ASSERT_TRUE(other) << other.error();
                ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000;"));
                auto r = other->exec(c.change);
                ASSERT_TRUE(r) << r.error();
            }
            EXPECT_NE(check_all(), before) << "the change shows on some page";
        }
    }
}

// A library whose images still live in its library.db answers for itself, never with the primary's.
TEST(LibraryWide, AnswersForTheLibraryAndDirectoryNamed) {
    ListFixture primary("Primary"), mounted("Mounted");
    primary.library_exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/p', 'P');"
                         "INSERT INTO images (id, filename, file_hash, rating, is_favorite) VALUES (1, 'p.png', 'primary-hash', 'pg', 0);"
                         "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES (1, '/p/p.png', 1)");
    mounted.library_exec("INSERT INTO watch_directories (id, path) VALUES (1, '/m1'), (2, '/m2');"
                         "INSERT INTO tags (id, name) VALUES (5, 'sky');"
                         "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'm-a'), (2, 'b.png', 'm-b'), (3, 'c.png', 'm-c');"
                         "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES "
                         "(1, '/m1/trip/a.png', 1), (2, '/m1/home/b.png', 1), (3, '/m2/trip/c.png', 2);"
                         "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 5)");
    auto state = state_for({primary.ref(), mounted.ref()});
    const std::string uuid = mounted.library().uuid;

    auto all = must(collect_image_page(state, kHost, std::nullopt, uuid, ImageListFilter{}, Page{0, 50}));
    EXPECT_EQ(all.total, 3);
    auto one = must(collect_image_page(state, kHost, 1, uuid, ImageListFilter{}, Page{0, 50}));
    EXPECT_EQ(hashes_of(one), (std::vector<std::string>{"m-b", "m-a"}));
    ImageListFilter f;
    f.filename = "trip";
    auto named = must(collect_image_page(state, kHost, 1, uuid, f, Page{0, 50}));
    ASSERT_EQ(hashes_of(named), std::vector<std::string>{"m-a"});
    const auto& item = named.items[0];
    // The fields of a directory's item but the file's time and the library.
    EXPECT_EQ(testing::keys_of(item),
              testing::words("cfg_scale created_at directory_id directory_name duration file_hash file_path file_size "
                             "file_status filename height id import_source is_favorite max_age min_age model_name "
                             "negative_prompt num_faces original_filename prompt rating sampler seed steps tags "
                             "thumbnail_url url width"));
    EXPECT_TRUE(item["directory_id"].is_null());
    EXPECT_EQ(item["directory_name"], "/m1");
    EXPECT_EQ(item["url"], "/api/images/1/file");
    EXPECT_EQ(item["tags"], json::parse(R"([{"category":"general","name":"sky"}])"));
    auto primary_page = must(collect_image_page(state, kHost, std::nullopt, "primary", ImageListFilter{}, Page{0, 50}));
    EXPECT_EQ(hashes_of(primary_page), std::vector<std::string>{"primary-hash"});

    auto missing = collect_image_page(state, kHost, std::nullopt, std::string("nope"), ImageListFilter{}, Page{0, 50});
    ASSERT_FALSE(missing);
    EXPECT_EQ(server::status_of(missing.error().kind), 404u);
    EXPECT_EQ(missing.error().message, "Library 'nope' not found or not mounted");
}

}  // namespace
}  // namespace mirrowdale::routes::images
