// Validation of tagger predictions and the storage of automatic tags with their post counts, on
// real library and directory databases.

#include <gtest/gtest.h>

#include <fstream>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "services/task_queue/library_image_store.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::task_queue {
namespace {

using nlohmann::json;

// The first two tests hand JSON arrays straight to validate_tag_predictions; the others run on
// TagStoreTest, which opens a new library in a temp folder for each test. They seed image, file
// and link rows with plain SQL, call persist_auto_tags or find_available_file, and read the effect
// back through post_count and links. Tag names, categories and counts sit in the library's
// database, while images, files and tag links sit in a database per directory, so an image has to
// be added to its directory before tags can be stored for it.
TEST(ValidateTagPredictions, NormalisesMergesAndSorts) {
    // "  Long Hair " is trimmed, lowercased and joined with an underscore, so it meets "long hair"
    // as long_hair, and "SOLO" meets "solo". Five elements become three, ordered by falling
    // confidence: 1.0, 0.9, 0.5.
    auto tags = validate_tag_predictions(json::parse(R"([
        {"name": "  Long Hair ", "confidence": 0.4},
        {"name": "long hair", "confidence": 0.9, "category": "character"},
        {"name": "_a", "confidence": 1},
        {"name": "solo", "confidence": 0.5, "category": "meta"},
        {"name": "SOLO", "confidence": 0.5, "category": "general"}])"));
    ASSERT_TRUE(tags) << tags.error().message;
    ASSERT_EQ(tags->size(), 3u);
    EXPECT_EQ((*tags)[0].name, "_a");
    EXPECT_EQ((*tags)[0].confidence, 1.0);
    EXPECT_EQ((*tags)[1].name, "long_hair");
    // The 0.9 element wins over the earlier 0.4 one and brings its category along with its
    // confidence.
    EXPECT_EQ((*tags)[1].category, "character");
    EXPECT_EQ((*tags)[1].confidence, 0.9);
    EXPECT_EQ((*tags)[2].category, "meta");  // equal confidence keeps the first
}

TEST(ValidateTagPredictions, OneBadElementRefusesTheAnswer) {
    // Confidence must be a JSON number from 0 to 1, so the string "0.5" is refused. Category is
    // matched with its case, unlike the name: "General" is not taken for "general".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["plain"])", "Auto Tagger returned a tag without a name"},
        {R"([{"name": " \t "}])", "Auto Tagger returned a tag without a name"},
        {R"([{"name": "a", "confidence": 1.0001}])", "Auto Tagger returned invalid confidence for tag 'a'"},
        {R"([{"name": "a", "confidence": -0.1}])", "Auto Tagger returned invalid confidence for tag 'a'"},
        {R"([{"name": "a", "confidence": "0.5"}])", "Auto Tagger returned invalid confidence for tag 'a'"},
        {R"([{"name": "a", "confidence": 0.5, "category": "General"}])",
         "Auto Tagger returned invalid category 'General' for tag 'a'"},
    };
    for (const auto& [input, message] : cases) {
        auto tags = validate_tag_predictions(json::parse(input));
        ASSERT_FALSE(tags) << input;
        EXPECT_EQ(tags.error().message, message) << input;
    }
}

struct TagStoreTest : ::testing::Test {
    testing::TempDir tmp{"tag-store"};
    std::optional<db::Library> library;

    TagStoreTest() {
        auto opened = db::open_library(tmp.path(), "Test");
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and does
        // not compile in a constructor.
        EXPECT_TRUE(opened) << opened.error();
        library.emplace(std::move(*opened));
    }

    db::PooledConnection directory(std::int64_t id) {
        auto pool = db::get_directory_db(library->directory_dbs, id);
        EXPECT_TRUE(pool);
        return std::move(*pool->get());
    }
    void add_image(std::int64_t dir, std::int64_t image) {
        auto c = directory(dir);
        // The hash carries both ids, so image 10 of directory 1 ("hash-1-10") and image 10 of
        // directory 2 ("hash-2-10") count as different content.
        ASSERT_TRUE(db::execute_bound(c.get(), "INSERT INTO images (id, filename, file_hash) VALUES (?1, 'a.png', ?2)", image,
                                      fmt::format("hash-{}-{}", dir, image)));
    }
    std::int64_t post_count(std::string_view name) {
        auto c = library->pool.get();
        auto n = c->get().query_int64(fmt::format("SELECT post_count FROM tags WHERE name = '{}'", name));
        // -1 stands for a tag without a row, which keeps it apart from a tag whose count fell to
        // 0.
        return n.value_or(-1);
    }
    std::int64_t links(std::int64_t dir, std::string_view where) {
        auto c = directory(dir);
        // A failed query gives -1, so a check for 0 links cannot pass by accident.
        return c->query_int64(fmt::format("SELECT COUNT(*) FROM image_tags WHERE {}", where)).value_or(-1);
    }
    std::vector<ValidatedTag> tags(std::initializer_list<std::string_view> names) {
        std::vector<ValidatedTag> out;
        for (auto name : names) out.push_back({std::string(name), "general", 0.8});
        return out;
    }
};

TEST_F(TagStoreTest, CountsSpanDirectoriesAndManualLinksStay) {
    add_image(1, 10);
    // Image ids are unique only within a directory; the same id in both shows that the count of
    // "cat" adds up links from two databases.
    add_image(2, 10);
    ASSERT_TRUE(persist_auto_tags(*library, 1, 10, tags({"cat", "sky"})));
    ASSERT_TRUE(persist_auto_tags(*library, 2, 10, tags({"cat"})));
    EXPECT_EQ(post_count("cat"), 2);
    EXPECT_EQ(post_count("sky"), 1);

    // A manual link of a predicted tag is left as the person set it.
    {
        auto c = library->pool.get();
        ASSERT_TRUE(c->get().exec("INSERT INTO tags (name, category) VALUES ('dog', 'artist')"));
    }
    auto dog = library->pool.get()->get().query_int64("SELECT id FROM tags WHERE name = 'dog'").value();
    // The link is written without touching post_count, so the 1 expected for "dog" below must come
    // from the recount in persist_auto_tags.
    ASSERT_TRUE(db::execute_bound(directory(1).get(),
                                  "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (10, ?1, 1.0, 1)", dog));
    // A new prediction replaces the image's automatic links: "cat" and "sky" go from directory 1,
    // and "dog" keeps its manual link.
    ASSERT_TRUE(persist_auto_tags(*library, 1, 10, tags({"dog"})));
    EXPECT_EQ(links(1, fmt::format("tag_id = {} AND is_manual = 1", dog)), 1);
    // The prediction said "general", but a tag that already exists keeps its category.
    EXPECT_EQ(library->pool.get()->get().query_text("SELECT category FROM tags WHERE name = 'dog'").value(), "artist");
    // The links it replaced are recounted: "sky" lost its only one and keeps its row at 0.
    EXPECT_EQ(post_count("sky"), 0);
    // Down from 2, as the link in directory 2 is untouched.
    EXPECT_EQ(post_count("cat"), 1);
    EXPECT_EQ(post_count("dog"), 1);

    // An empty list is a valid answer, not an error; only the manual link is left on the image.
    ASSERT_TRUE(persist_auto_tags(*library, 1, 10, {}));
    EXPECT_EQ(links(1, "is_manual = 0"), 0);
}

TEST_F(TagStoreTest, UnknownImageChangesNothing) {
    add_image(1, 10);
    auto stored = persist_auto_tags(*library, 1, 99, tags({"cat"}));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "Image 99 was not found in directory 1");
    // -1 means that not even the tag row was left behind by the refused call.
    EXPECT_EQ(post_count("cat"), -1);
}

TEST_F(TagStoreTest, AvailableFileSkipsMissingDiscardedAndOfflineRecords) {
    add_image(1, 10);
    const auto media = tmp / "media";
    // A folder under a picture's name exists on disk, so a check for mere existence would accept
    // it.
    std::filesystem::create_directories(media / "folder.png");
    // These three are real files, so only their records can rule out the first two. "gone.png" is
    // never written.
    for (auto name : {"offline.png", "discarded.png", "good.png"}) std::ofstream(media / name) << "x";
    auto c = directory(1);
    auto add = [&](std::string name, std::string status, bool discarded) {
        ASSERT_TRUE(db::execute_bound(c.get(),
                                      "INSERT INTO image_files (image_id, original_path, file_status, curation_discarded_at) "
                                      "VALUES (10, ?1, ?2, CASE WHEN ?3 THEN datetime('now') END)",
                                      (media / name).string(), status, discarded ? 1 : 0));
    };
    add("gone.png", "available", false);
    add("folder.png", "available", false);
    add("offline.png", "drive_offline", false);
    add("discarded.png", "available", true);
    // Added last, so taking simply the first record of the image would give a wrong path.
    add("good.png", "available", false);
    auto found = library_image_store()->find_available_file(*library, 1, 10);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (media / "good.png").string());
    // Image 11 has no file records at all, which is answered with an error as well.
    EXPECT_EQ(library_image_store()->find_available_file(*library, 1, 11).error().message,
              "No available file for image 11 in directory 1");
}

}  // namespace
}  // namespace mirrowdale::services::task_queue
