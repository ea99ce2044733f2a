// The SQL the list queries run: condition texts, parameter numbering, sort clauses and the plans
// SQLite makes of them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/image_tables.hpp"
#include "routes/images/list/list_params.hpp"
#include "routes/images/list_fixture.hpp"
#include "services/image_search/items.hpp"
#include "services/image_search/sql.hpp"

namespace mirrowdale::routes::images {
namespace {

using namespace services::image_search;

// Placeholders take their numbers in the order the conditions are appended: age gets ?1, the time
// bound ?2, the smaller side ?3. page_sql then goes on with the next two, ?4 for the limit and ?5
// for the offset, so a condition added before them shifts both.
TEST(ListSql, WorkedExampleNumbersAgeBoundSideThenLimitAndOffset) {
    ImageListFilter f;
    f.min_age = 18;
    f.timeframe = "week";
    f.min_height = 720;
    auto c = directory_conditions(f, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->where_clause(),
              "WHERE EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != 'missing' AND "
              "f.curation_discarded_at IS NULL) AND i.max_detected_age >= ?1 AND strftime('%Y-%m-%d %H:%M:%f', i.created_at) >= ?2 AND "
              "MIN(i.width, i.height) >= ?3");
    // The limit and offset are not among these three; they are handed to bind_list_params
    // separately. std::get throws when the variant holds another type, so the two numbers must
    // stay 32-bit integers.
    ASSERT_EQ(c->params.size(), 3u);
    EXPECT_EQ(std::get<std::int32_t>(c->params[0]), 18);
    EXPECT_TRUE(std::holds_alternative<std::string>(c->params[1]));
    EXPECT_EQ(std::get<std::int32_t>(c->params[2]), 720);
    EXPECT_EQ(page_sql("i.id", *c, order_by_clause("newest")),
              "SELECT i.id FROM images i " + c->where_clause() +
                  " ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC LIMIT ?4 OFFSET ?5");
    // The count shares the page's WHERE text but has no order or limit, so the same three
    // parameters fill it.
    EXPECT_EQ(count_sql(*c), "SELECT COUNT(*) FROM images i " + c->where_clause());
}

// Ratings, file kinds and orientation come from fixed sets of words and appear in the SQL text
// itself, while the file name and the tag ids travel as parameters. A rating filter also lets
// unrated rows through, and the word `__unfiled__` turns into an IS NULL test.
TEST(ListSql, ClosedWordsAreWrittenRequestValuesAreBound) {
    ImageListFilter f;
    f.rating = {"pg", "xxx"};
    f.favorites_only = true;
    // The apostrophe needs no doubling because the text is bound. `_` and `%` are not escaped, so
    // LIKE reads them as wildcards, and the bound pattern becomes `%it's_%%`.
    f.filename = "it's_%";
    f.import_source = "__unfiled__";
    f.orientation = "portrait";
    f.show_videos = false;
    ResolvedTags tags;
    // Each required tag gets a condition of its own, so an image must carry both 7 and 9. In
    // SQLite the unary plus in `+i.id IN` keeps that term from driving an index lookup, which
    // leaves the planner free to walk the images in the page's order.
    tags.include = {7, 9};
    tags.exclude = {3};
    auto c = directory_conditions(f, tags);
    ASSERT_TRUE(c);
    const std::vector<std::string> expected = {
        "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != 'missing' AND "
        "f.curation_discarded_at IS NULL)",
        "+i.id IN (SELECT image_id FROM image_files WHERE file_extension IN "
        "('png','jpg','jpeg','gif','webp','bmp','tif','tiff'))",
        "i.is_favorite = 1",
        "(i.rating IN ('pg','xxx') OR i.rating IS NULL)",
        "+i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?1)",
        "+i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?2)",
        "+i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?3)",
        "i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = ?4)",
        "i.height > i.width",
        "i.import_source IS NULL",
    };
    // Comparing the whole vector pins the order as well as the texts, and the parameter numbers
    // depend on that order.
    EXPECT_EQ(c->conditions, expected);
    EXPECT_EQ(std::get<std::string>(c->params[0]), "%it's_%%");
}

// An empty result from the builders means that no row can match, so the caller can skip the
// database. Three ways lead there: neither images nor videos wanted, a required tag marked as
// missing, and an empty set of visible directories.
TEST(ListSql, EmptyAnswersNeedNoQuery) {
    ImageListFilter neither;
    neither.show_images = neither.show_videos = false;
    EXPECT_FALSE(directory_conditions(neither, {}));
    ResolvedTags missing;
    missing.include_missing = true;
    EXPECT_FALSE(directory_conditions(ImageListFilter{}, missing));
    std::unordered_set<std::int64_t> none;
    EXPECT_FALSE(library_conditions(ImageListFilter{}, &none));
}

// Here tags are matched by name through a join, not by resolved id as in the directory form. The
// visible directories are written into the text in ascending order, {4, 2} giving (2,4), so the
// unordered set cannot make the SQL vary; as they take no parameter, the file name is ?1.
TEST(ListSql, LibraryWideQueryMatchesTagsByNameAndKeepsTheFileName) {
    ImageListFilter f;
    f.tags = {"sky"};
    f.exclude_tags = {"sea"};
    f.filename = "trip";
    std::unordered_set<std::int64_t> visible = {4, 2};
    auto c = library_conditions(f, &visible);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->conditions[1], "i.id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN (2,4))");
    EXPECT_EQ(c->conditions[2], "i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?1)");
    EXPECT_EQ(c->conditions[3], "i.id IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?2)");
    EXPECT_EQ(c->conditions[4], "i.id NOT IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?3)");
}

// A word that is not recognised, such as `Random` with a capital or an empty one, falls back to
// the newest order. The id follows the main key in the same direction, which gives rows with equal
// keys a fixed place from page to page. For resolution_low a missing width or height counts as 0,
// so such rows come first.
TEST(ListSql, SortClauses) {
    EXPECT_EQ(order_by_clause("oldest"), "ORDER BY COALESCE(i.file_modified_at, i.created_at) ASC, i.id ASC");
    EXPECT_EQ(order_by_clause("Random"), order_by_clause("newest"));
    EXPECT_EQ(order_by_clause(""), order_by_clause("newest"));
    EXPECT_EQ(library_order_by_clause("resolution_low"), "ORDER BY COALESCE(i.width,0)*COALESCE(i.height,0) ASC, i.id ASC");
    EXPECT_EQ(library_order_by_clause("duration_shortest"), order_by_clause("duration_shortest"));
}

// Tags are split at commas, trimmed and lower-cased, an inner space becomes an underscore, and
// empty parts vanish: `Blue Sky, red ,,SUNSET` gives three tags. An inner tab stays as it is, and
// lower-casing reaches beyond ASCII.
TEST(ListParams, NormalisationAndClamping) {
    EXPECT_EQ(normalize_tag_list("Blue Sky, red ,,SUNSET"), (std::vector<std::string>{"blue_sky", "red", "sunset"}));
    EXPECT_EQ(normalize_tag_list("a\tb"), (std::vector<std::string>{"a\tb"}));
    EXPECT_TRUE(normalize_tag_list("   ").empty());
    EXPECT_EQ(normalize_tag_list("\xC3\x89t\xC3\xA9"), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));
    // Of the four parts, `PG13` and ` r` with its leading blank drop out without an error.
    EXPECT_EQ(filter_rating_list("pg,PG13, r,xxx"), (std::vector<std::string>{"pg", "xxx"}));
    EXPECT_EQ(clamp_per_page(0, kImageListMaxPerPage), 1);
    EXPECT_EQ(clamp_per_page(-3, kImageListMaxPerPage), 1);
    // The same request of 1000 is cut to 400 or 500 depending on the maximum passed in; zero and
    // negative sizes rise to 1.
    EXPECT_EQ(clamp_per_page(1000, kImageListMaxPerPage), 400);
    EXPECT_EQ(clamp_per_page(1000, kFolderViewMaxPerPage), 500);
    EXPECT_EQ(clamp_page(0), 1);
    // Multiplying out (INT64_MAX - 1) * 400 would overflow a signed integer, which is undefined
    // behaviour, so the offset has to stop at INT64_MAX.
    EXPECT_EQ(page_offset(INT64_MAX, 400), INT64_MAX);
}

// One bad value refuses the whole query with a fixed message, and so does a repeated field, while
// an unknown field is ignored.
TEST(ListParams, QueryStringRefusals) {
    struct Case {
        const char* query;
        const char* error;  // empty: accepted
    };
    // `%2B5` decodes to `+5`, which parses as 5, and 3000000000 is above the 32-bit maximum of
    // 2147483647. An empty number is an error, not an absent filter.
    const Case cases[] = {
        {"page=1&page=2", "duplicate field `page`"},
        {"favorites_only=1", "provided string was not `true` or `false`"},
        {"min_age=", "cannot parse integer from empty string"},
        {"min_age=%2B5", ""},
        {"min_width=abc", "invalid digit found in string"},
        {"min_width=640", ""},
        {"min_age=3000000000", "number too large to fit in target type"},
        {"unknown=1&sort=oldest", ""},
    };
    for (const auto& c : cases) {
        auto q = parse_image_list_query(c.query);
        if (*c.error) {
            ASSERT_FALSE(q) << c.query;
            EXPECT_EQ(q.error(), c.error) << c.query;
        } else {
            // GoogleTest evaluates the streamed part only when the check fails, so q.error() is
            // not called on an accepted query.
            EXPECT_TRUE(q) << c.query << ": " << q.error();
        }
    }
    EXPECT_EQ(parse_image_list_query("min_age=%2B5").value().min_age, 5);
}

// A week is seven days back from the given time: 15 December 03:00:00.250 gives 8 December
// 03:00:00.250. The text has the same shape as the strftime format in the age-of-file condition,
// three millisecond digits included, so comparing strings compares times. An unknown word gives no
// bound.
TEST(ListSql, TimeframeBoundIsUtcWithMilliseconds) {
    using namespace std::chrono;
    const util::SystemTime now = sys_days(year(2026) / 12 / 15) + hours(3) + milliseconds(250);
    EXPECT_EQ(timeframe_bound("week", now), "2026-12-08 03:00:00.250");
    EXPECT_EQ(timeframe_bound("decade", now), std::nullopt);
}

}  // namespace
}  // namespace mirrowdale::routes::images

namespace mirrowdale::routes::images {
namespace {

using namespace services::image_search;

// The SQL form of the row test (the condition of each directory's index of rows that do not read)
// agrees with the test on a read row, column by column.
TEST(ListSql, ReadableRowExpressionAgreesWithTheRowReader) {
    testing::ListFixture fx;
    fx.add_directory(1);
    // The value is SQL literal text pasted into the UPDATE, so quotes, blobs and NULL are spelled
    // as SQL wants them.
    struct Case {
        const char* column;
        const char* value;
    };
    // The numbers sit on both sides of the 32-bit limits: -2147483648 still fits and -2147483649
    // does not, while 8589934592 is tried on file_size and on steps to compare a wide column with
    // a narrow one. The loop asks that the SQL and the readers agree, not which answer they give.
    const Case cases[] = {
        {"width", "640"},          {"width", "'wide'"},         {"width", "1099511627776"}, {"height", "2.5"},
        {"file_size", "2.5"},      {"file_size", "8589934592"}, {"duration", "'long'"},     {"duration", "3"},
        {"filename", "x'00'"},     {"original_filename", "x'01'"}, {"file_hash", "x'02'"},  {"is_favorite", "'yes'"},
        {"steps", "8589934592"},   {"steps", "-2147483648"},    {"num_faces", "-2147483649"}, {"cfg_scale", "'high'"},
        {"created_at", "x'03'"},   {"prompt", "42"},            {"seed", "NULL"},           {"max_detected_age", "2147483647"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        // The row goes in with plain values first and is then updated, because the column under
        // test may itself be filename or file_hash, which the INSERT already fills.
        fx.directory_exec(1, fmt::format("INSERT INTO images (id, filename, file_hash) VALUES ({0}, 'f{0}', 'h{0}');"
                                         "UPDATE images SET {1} = {2} WHERE id = {0}",
                                         id, c.column, c.value));
        auto pool = fx.library().directory_dbs.get(1);
        auto conn = pool->get();
        // The test expression is selected after the row's own columns, so its index, 23, equals
        // their number. Adding a column to kDirectoryRowColumns means moving the 23 in both checks
        // below.
        auto s = conn->get().prepare(fmt::format("SELECT {}, NOT {} FROM images i WHERE i.id = {}",
                                                 kDirectoryRowColumns, db::kUnreadableImageRow, id));
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE(s->step().value_or(false));
        // Two readers are held against the SQL: the quick yes-or-no test here, and the full read
        // on the next line, which must yield a row in just the same cases.
        EXPECT_EQ(s->column_int64(23) != 0, image_list_row_readable(*s)) << c.column << " = " << c.value;
        EXPECT_EQ(s->column_int64(23) != 0, read_image_list_row(*s).has_value()) << c.column << " = " << c.value;
    }
}

// The query plan of a directory's page under each order, as SQLite's EXPLAIN QUERY PLAN lines.
std::string page_plan(db::Connection& c, const SqlConditions& conditions, std::string_view sort) {
    auto s = c.prepare("EXPLAIN QUERY PLAN " + page_sql(kDirectoryRowColumns, conditions, order_by_clause(sort)));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return {};
    // Limit 50 and offset 0 fill the two numbers that page_sql adds after the conditions' own.
    const std::int64_t extra[] = {50, 0};
    EXPECT_TRUE(bind_list_params(*s, conditions.params, extra));
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail; the columns before it are node
    // numbers.
    std::string plan;
    while (s->step().value_or(false)) plan += std::string(s->column_text(3)) + "\n";
    return plan;
}

// Every order of a page walks its index and stops at the page, whether SQLite has figures for the
// database or not, and with a tag filter too; a database analysed before the indexes came gets them
// when it migrates.
TEST(ListSql, DirectoryPagesWalkTheirOrdersIndex) {
    testing::ListFixture fx;
    fx.add_directory(1);
    fx.add_tag(1, "sky");
    // Names repeat every 17 images and times every 60, so the sorts meet equal keys. Every third
    // image, 100 of the 300, carries the tag.
    for (int i = 1; i <= 300; ++i) {
        fx.add_image(1, i, {{"original_filename", fmt::format("n{}.png", i % 17)}, {"file_size", i * 10},
                            {"created_at", fmt::format("2024-01-01 00:{:02}:00", i % 60)}});
        if (i % 3 == 0) fx.tag_image(1, i, 1);
    }
    const char* sorts[] = {"newest", "oldest", "filename_asc", "filename_desc", "folder_asc", "folder_desc",
                           "resolution_low", "resolution_high", "filesize_smallest", "filesize_largest",
                           "duration_shortest", "duration_longest"};
    ResolvedTags sky;
    sky.include = {1};
    // A failed ASSERT inside the lambda leaves the lambda, not the test, so the later steps still
    // run.
    auto check = [&](const char* when) {
        auto pool = fx.library().directory_dbs.get(1);
        ASSERT_TRUE(pool);
        auto c = pool->get();
        ASSERT_TRUE(c);
        for (const auto& tags : {ResolvedTags{}, sky}) {
            auto conditions = directory_conditions(ImageListFilter{}, tags);
            ASSERT_TRUE(conditions);
            for (const char* sort : sorts) {
                const auto plan = page_plan(c->get(), *conditions, sort);
                // Together the three checks say that rows come out of the index already ordered. A
                // temporary B-tree would mean that SQLite gathers and sorts the matches first, and
                // then the LIMIT could not end the walk early.
                EXPECT_NE(plan.find("SCAN i USING INDEX idx_images_list_"), std::string::npos) << when << " " << sort << "\n" << plan;
                EXPECT_NE(plan.find("idx_image_files_listable"), std::string::npos) << when << " " << sort << "\n" << plan;
                EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << when << " " << sort << "\n" << plan;
            }
        }
    };
    check("never analysed");

    // The same database as it was before the indexes, analysed, then opened anew.
    fx.directory_exec(1,
                      "DROP INDEX idx_images_list_date; DROP INDEX idx_images_list_filename; "
                      "DROP INDEX idx_images_list_folder; DROP INDEX idx_images_list_pixels; "
                      "DROP INDEX idx_images_list_file_size; DROP INDEX idx_images_list_duration; "
                      "DROP INDEX idx_images_list_duration_known; DROP INDEX idx_image_files_listable; "
                      "DROP INDEX idx_image_tags_tag_image; DELETE FROM schema_version WHERE version >= 7; ANALYZE;");
    // Migration happens when a directory database is opened, so the cached one has to be dropped.
    // With the version rows from 7 up deleted, those steps run again and rebuild the indexes.
    fx.reopen_directories();
    check("analysed before");
    auto pool = fx.library().directory_dbs.get(1);
    auto c = pool->get();
    // ANALYZE ran while this index did not exist, so its row of figures must have been written
    // after the reopening.
    EXPECT_EQ(c->get().query_int64("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'idx_image_files_listable'").value_or(0), 1);
}

// Rows found from the rarest required tag are the rows the walk of each order finds, under every
// other filter that changes its form there; the statement fetches images by id from that tag's
// rows instead of scanning any index of the images.
TEST(ListSql, RowsFromTheRarestTagAreTheRowsOfTheWalk) {
    testing::ListFixture fx;
    fx.add_directory(1);
    fx.add_tag(1, "sky");
    fx.add_tag(2, "sea");
    fx.add_tag(3, "boat");
    fx.add_tag(4, "night");
    // Tag counts follow from the divisors: 200 for sky, 133 for sea, 80 for boat and 100 for
    // night. Every seventh image is an mp4, which gives the images-only case something to leave
    // out.
    for (int i = 1; i <= 400; ++i) {
        fx.add_image(1, i,
                     {{"original_filename", fmt::format("n{}.png", i % 23)},
                      {"file_size", (i * 37) % 101},
                      {"created_at", fmt::format("2024-01-01 00:{:02}:00", i % 60)}},
                     i % 7 == 0 ? "mp4" : "png");
        if (i % 2 == 0) fx.tag_image(1, i, 1);
        if (i % 3 == 0) fx.tag_image(1, i, 2);
        if (i % 5 == 0) fx.tag_image(1, i, 3);
        if (i % 4 == 0) fx.tag_image(1, i, 4);
    }
    auto pool = fx.library().directory_dbs.get(1);
    ASSERT_TRUE(pool);
    auto c = pool->get();
    ASSERT_TRUE(c);
    // The limit of 1000 exceeds the 400 images, so the whole result is compared, order included.
    auto ids_of = [&](const SqlConditions& conditions, std::string_view sort) {
        std::vector<std::int64_t> ids;
        auto s = c->get().prepare(page_sql("i.id", conditions, order_by_clause(sort)));
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (!s) return ids;
        const std::int64_t extra[] = {1000, 0};
        EXPECT_TRUE(bind_list_params(*s, conditions.params, extra));
        while (s->step().value_or(false)) ids.push_back(s->column_int64(0));
        return ids;
    };
    // The count has no limit or offset, hence the empty extra list. The tests in the condition run
    // left to right, so a statement that failed to prepare is neither bound nor stepped.
    auto count_of = [&](const SqlConditions& conditions) -> std::int64_t {
        auto s = c->get().prepare(count_sql(conditions));
        if (!s || !bind_list_params(*s, conditions.params, {}) || !s->step().value_or(false)) return -1;
        return s->column_int64(0);
    };
    ResolvedTags three;
    three.include = {1, 2, 3};
    // Counts match the include list by position. The `one` set below gives none, so the tag plan
    // must also work without them.
    three.include_counts = {200, 133, 80};  // boat is the rarest
    three.exclude = {4};
    ResolvedTags one;
    one.include = {3};
    ImageListFilter any;
    ImageListFilter images_only;
    images_only.show_videos = false;
    ImageListFilter by_name;
    by_name.filename = "img1";
    struct Case {
        const char* name;
        const ImageListFilter* filter;
        const ResolvedTags* tags;
    };
    // Sky, sea and boat together leave the multiples of 30, and dropping night leaves 30, 90, 150,
    // 210, 270, 330 and 390. Images only removes 210, an mp4, and the name `img1` leaves just 150,
    // so each case still has rows to compare.
    const Case cases[] = {{"three tags, one left out", &any, &three},
                          {"one tag", &any, &one},
                          {"images only", &images_only, &three},
                          {"file name", &by_name, &three}};
    for (const auto& [name, filter_of, tags_of] : cases) {
        const auto& filter = *filter_of;
        const auto& tags = *tags_of;
        auto walk = directory_conditions(filter, tags, TagPlan::WalkOrder);
        auto from_tags = directory_conditions(filter, tags, TagPlan::FromTags);
        ASSERT_TRUE(walk && from_tags) << name;
        for (const char* sort : {"newest", "oldest", "filename_asc", "filesize_largest"}) {
            const auto expected = ids_of(*walk, sort);
            EXPECT_FALSE(expected.empty()) << name << " " << sort;
            EXPECT_EQ(ids_of(*from_tags, sort), expected) << name << " " << sort;
        }
        EXPECT_EQ(count_of(*walk), count_of(*from_tags)) << name;
        const auto plan = page_plan(c->get(), *from_tags, "filename_asc");
        EXPECT_NE(plan.find("SEARCH i USING INTEGER PRIMARY KEY"), std::string::npos) << name << "\n" << plan;
        // This is a substring search, so a scan of another table or alias beginning with `i` would
        // fail it too.
        EXPECT_EQ(plan.find("SCAN i"), std::string::npos) << name << "\n" << plan;
    }
    // The rarest tag's images are the ones the intersection starts from.
    auto from_tags = directory_conditions(ImageListFilter{}, three, TagPlan::FromTags);
    // The parameters run 3, 2, 1, by rising counts of 80, 133 and 200, not in the order the tags
    // were given. The size check is a minimum because the excluded tag adds to the list.
    ASSERT_TRUE(from_tags);
    ASSERT_GE(from_tags->params.size(), 3u);
    EXPECT_EQ(std::get<std::int64_t>(from_tags->params[0]), 3);
    EXPECT_EQ(std::get<std::int64_t>(from_tags->params[1]), 2);
    EXPECT_EQ(std::get<std::int64_t>(from_tags->params[2]), 1);
}

}  // namespace
}  // namespace mirrowdale::routes::images
