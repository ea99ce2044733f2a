// The SQL the list queries run: condition texts, parameter numbering and sort clauses.

#include <gtest/gtest.h>

#include "routes/images/list_params.hpp"
#include "routes/images/list_sql.hpp"

namespace mirrowdale::routes::images {
namespace {

// Checks the list SQL builders as text, without opening a database. A filter goes into
// directory_conditions or library_conditions, which answer condition strings with numbered
// placeholders and a params vector in the same order; page_sql and count_sql then build whole
// statements from that result. Strings are compared whole, so a change in wording or in the order
// of conditions fails here. The later tests cover the step before: splitting, clamping and parsing
// the request values that a filter is made of.
TEST(ListSql, WorkedExampleNumbersAgeBoundSideThenLimitAndOffset) {
    ImageListFilter f;
    f.min_age = 18;
    f.timeframe = "week";
    f.min_height = 720;
    f.limit = 50;
    f.offset = 100;
    auto c = directory_conditions(f, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->where_clause(),
              "WHERE i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at "
              "IS NULL) AND i.max_detected_age >= ?1 AND strftime('%Y-%m-%d %H:%M:%f', i.created_at) >= ?2 AND "
              "MIN(i.width, i.height) >= ?3");
    // The availability condition binds nothing, so four conditions give only three parameters.
    ASSERT_EQ(c->params.size(), 3u);
    EXPECT_EQ(std::get<std::int32_t>(c->params[0]), 18);
    // The bound depends on the current time, so only its type is checked here; the exact text is
    // tested with a fixed clock in TimeframeBoundIsUtcWithMilliseconds.
    EXPECT_TRUE(std::holds_alternative<std::string>(c->params[1]));
    EXPECT_EQ(std::get<std::int32_t>(c->params[2]), 720);
    // Limit and offset take the numbers after the three filter parameters, hence ?4 and ?5.
    EXPECT_EQ(page_sql("i.id", *c, order_by_clause("newest")),
              "SELECT i.id FROM images i " + c->where_clause() +
                  " ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC LIMIT ?4 OFFSET ?5");
    EXPECT_EQ(count_sql(*c), "SELECT COUNT(*) FROM images i " + c->where_clause());
}

TEST(ListSql, ClosedWordsAreWrittenRequestValuesAreBound) {
    ImageListFilter f;
    f.rating = {"pg", "xxx"};
    f.favorites_only = true;
    // The quote would end an SQL literal if written into the text; bound, it passes unchanged. The
    // characters % and _ are not escaped, so LIKE still reads them as wildcards.
    f.filename = "it's_%";
    // This word becomes a NULL test and uses up no parameter number.
    f.import_source = "__unfiled__";
    f.orientation = "portrait";
    f.show_videos = false;
    ResolvedTags tags;
    // Two included tags give two conditions joined by AND, so an image needs both 7 and 9; a
    // single IN (7,9) would accept either.
    tags.include = {7, 9};
    tags.exclude = {3};
    auto c = directory_conditions(f, tags);
    ASSERT_TRUE(c);
    const std::vector<std::string> expected = {
        "i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS NULL)",
        "i.id IN (SELECT image_id FROM image_files WHERE file_extension IN "
        "('png','jpg','jpeg','gif','webp','bmp','tif','tiff'))",
        "i.is_favorite = 1",
        "(i.rating IN ('pg','xxx') OR i.rating IS NULL)",
        "i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?1)",
        "i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?2)",
        "i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?3)",
        "i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = ?4)",
        "i.height > i.width",
        "i.import_source IS NULL",
    };
    EXPECT_EQ(c->conditions, expected);
    EXPECT_EQ(std::get<std::string>(c->params[0]), "%it's_%%");
}

TEST(ListSql, EmptyAnswersNeedNoQuery) {
    ImageListFilter neither;
    // With both kinds switched off no file can match, so there is no condition set at all.
    neither.show_images = neither.show_videos = false;
    EXPECT_FALSE(directory_conditions(neither, {}));
    ResolvedTags missing;
    missing.include_missing = true;
    EXPECT_FALSE(directory_conditions(ImageListFilter{}, missing));
    std::unordered_set<std::int64_t> none;
    EXPECT_FALSE(library_conditions(ImageListFilter{}, &none));
}

TEST(ListSql, LibraryWideQueryMatchesTagsByNameAndKeepsTheFileName) {
    ImageListFilter f;
    f.tags = {"sky"};
    f.exclude_tags = {"sea"};
    f.filename = "trip";
    // The set has no fixed order, yet the expected text lists 2 before 4: the ids must be sorted
    // for the SQL to be stable.
    std::unordered_set<std::int64_t> visible = {4, 2};
    auto c = library_conditions(f, &visible);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->conditions[1], "i.id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN (2,4))");
    EXPECT_EQ(c->conditions[2], "i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?1)");
    // Tags are bound by name through a join here, whereas directory_conditions compares ids that
    // were resolved beforehand.
    EXPECT_EQ(c->conditions[3], "i.id IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?2)");
    EXPECT_EQ(c->conditions[4], "i.id NOT IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?3)");
}

TEST(ListSql, SortClauses) {
    EXPECT_EQ(order_by_clause("oldest"), "ORDER BY COALESCE(i.file_modified_at, i.created_at) ASC, i.id ASC");
    // An unknown or empty sort word falls back to newest instead of failing.
    EXPECT_EQ(order_by_clause("Random"), order_by_clause("newest"));
    EXPECT_EQ(order_by_clause(""), order_by_clause("newest"));
    // A missing width or height counts as 0, so such images come first in ascending order; the id
    // settles ties.
    EXPECT_EQ(library_order_by_clause("resolution_low"), "ORDER BY COALESCE(i.width,0)*COALESCE(i.height,0) ASC, i.id ASC");
    EXPECT_EQ(library_order_by_clause("duration_shortest"), order_by_clause("duration_shortest"));
}

TEST(ListParams, NormalisationAndClamping) {
    // Entries are split at commas, trimmed and lower-cased, inner spaces become underscores, and
    // the empty entry between the two commas is dropped.
    EXPECT_EQ(normalize_tag_list("Blue Sky, red ,,SUNSET"), (std::vector<std::string>{"blue_sky", "red", "sunset"}));
    EXPECT_EQ(normalize_tag_list("a\tb"), (std::vector<std::string>{"a\tb"}));
    EXPECT_TRUE(normalize_tag_list("   ").empty());
    // Lower-casing reaches beyond ASCII: the two-byte capital É becomes é.
    EXPECT_EQ(normalize_tag_list("\xC3\x89t\xC3\xA9"), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));
    // Ratings are neither trimmed nor case-folded, so "PG13" and " r" are dropped.
    EXPECT_EQ(filter_rating_list("pg,PG13, r,xxx"), (std::vector<std::string>{"pg", "xxx"}));
    EXPECT_EQ(clamp_per_page(0, kImageListMaxPerPage), 1);
    EXPECT_EQ(clamp_per_page(-3, kImageListMaxPerPage), 1);
    EXPECT_EQ(clamp_per_page(1000, kImageListMaxPerPage), 400);
    EXPECT_EQ(clamp_per_page(1000, kFolderViewMaxPerPage), 500);
    EXPECT_EQ(clamp_page(0), 1);
    // The plain product would overflow 64 bits, so the offset stops at the largest value.
    EXPECT_EQ(page_offset(INT64_MAX, 400), INT64_MAX);
}

TEST(ListParams, QueryStringRefusals) {
    struct Case {
        const char* query;
        const char* error;  // empty: accepted
    };
    // A bare + in a query string can mean a space, so the sign is sent as %2B. 3000000000 is above
    // the 32-bit limit of 2147483647, and an unknown field is ignored.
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
            EXPECT_TRUE(q) << c.query << ": " << q.error();
        }
    }
    EXPECT_EQ(parse_image_list_query("min_age=%2B5").value().min_age, 5);
}

TEST(ListSql, TimeframeBoundIsUtcWithMilliseconds) {
    using namespace std::chrono;
    // A fixed time makes the result exact: seven days before 15 December 03:00:00.250 is 8
    // December at the same time.
    const util::SystemTime now = sys_days(year(2026) / 12 / 15) + hours(3) + milliseconds(250);
    // The layout equals that of the strftime call in the condition, so comparing the texts
    // compares the times.
    EXPECT_EQ(timeframe_bound("week", now), "2026-12-08 03:00:00.250");
    EXPECT_EQ(timeframe_bound("decade", now), std::nullopt);
}

}  // namespace
}  // namespace mirrowdale::routes::images
