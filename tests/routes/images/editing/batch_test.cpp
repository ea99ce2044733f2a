// The batch routes through the real server: moves into another watched folder under free names,
// deletes that keep a thumbnail another image still needs and remove no file outside the folder, task enqueueing with its duplicate
// check, and bare ids that more than one directory database holds.

#include "routes/images/editing/editing_fixture.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;

class Batch : public EditingRoute {
protected:
    HttpReply post(const std::string& route, nlohmann::json body) {
        return send_json(server.port(), "POST", "/api/images/batch/" + route, body);
    }
};

TEST_F(Batch, MoveTakesFreeNamesAndNeverOverwrites) {
    auto target = lib.add_directory("sorted");
    auto a = import_picture("a.png"), b = import_picture("b.png");
    write_file(lib.folder("sorted") / "a.png", "already here");
    auto reply = post("move", {{"image_ids", {a, b, 999}}, {"target_directory_id", target}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto answer = reply_json(reply);
    EXPECT_EQ(answer["moved"], 2);
    EXPECT_EQ(answer["total_requested"], 3);
    EXPECT_EQ(answer["errors"], (nlohmann::json::array({{{"error", "Not found: Image not found"}, {"id", 999}}})));
    EXPECT_EQ(read_file(lib.folder("sorted") / "a.png"), "already here");
    EXPECT_TRUE(fs::exists(lib.folder("sorted") / "a_1.png"));
    EXPECT_TRUE(fs::exists(lib.folder("sorted") / "b.png"));
    // The rows went with the files: the target's database knows them under their new paths, so
    // its watcher does not import them a second time.
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(lib.text(target,
                       "SELECT group_concat(original_path, '|') FROM (SELECT original_path FROM image_files ORDER BY "
                       "original_path)"),
              (lib.folder("sorted") / "a_1.png").string() + "|" + (lib.folder("sorted") / "b.png").string());
    EXPECT_EQ(lib.integer(target, "SELECT COUNT(*) FROM images"), 2);

    EXPECT_EQ(post("move", {{"image_ids", nlohmann::json::array()}, {"target_directory_id", 4242}}).status, 404u);
}

// Images already in the target folder are left as they are, and a file that cannot be reached
// keeps its image where it was: no record is carried for a file that did not move.
TEST_F(Batch, MoveLeavesImagesOfTheTargetAloneAndCarriesNoRecordWhoseFileDidNotMove) {
    auto target = lib.add_directory("sorted");
    make_picture(lib.folder("sorted") / "wood-l.webp", "testsrc=size=64x48,hue=h=200");
    auto here = lib.import(lib.folder("sorted") / "wood-l.webp", target);
    auto a = import_picture("a.png"), gone = import_picture("gone.png");
    fs::remove(lib.folder("photos") / "gone.png");
    nlohmann::json items = nlohmann::json::array();
    for (auto [id, directory] : {std::pair{here, target}, {a, dir}, {gone, dir}})
        items.push_back({{"image_id", id}, {"directory_id", directory}, {"library_id", "primary"}});
    auto answer = reply_json(post("move", {{"image_ids", items}, {"target_directory_id", target}}));
    EXPECT_EQ(answer["moved"], 2) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["errors"][0]["error"],
              fmt::format("Not found: Media file not found: {}", (lib.folder("photos") / "gone.png").string()));
    EXPECT_TRUE(fs::exists(lib.folder("sorted") / "wood-l.webp"));
    EXPECT_FALSE(fs::exists(lib.folder("sorted") / "wood-l_1.webp"));
    EXPECT_EQ(lib.text(target, fmt::format("SELECT original_path FROM image_files WHERE image_id = {}", here)),
              (lib.folder("sorted") / "wood-l.webp").string());
    EXPECT_TRUE(fs::exists(lib.folder("sorted") / "a.png"));
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", gone)), 1)
        << "the image whose file is gone stays where it was";
    EXPECT_EQ(lib.integer(target, "SELECT COUNT(*) FROM images"), 2);
}

TEST_F(Batch, ABareIdHeldByTwoDirectoriesIsAmbiguousUntilItsDirectoryIsNamed) {
    auto other = lib.add_directory("other");
    auto a = import_picture("a.png");
    auto elsewhere = lib.folder("other") / "x.png";
    make_picture(elsewhere, "testsrc=size=32x32");
    auto twin = lib.import(elsewhere, other);
    ASSERT_EQ(a, twin) << "both databases count ids from 1";
    auto target = lib.add_directory("sorted");

    auto reply = post("move", {{"image_ids", {a}}, {"target_directory_id", target}});
    auto answer = reply_json(reply);
    EXPECT_EQ(answer["moved"], 0);
    ASSERT_EQ(answer["errors"].size(), 1u);
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find("ambiguous"), std::string::npos) << reply.body;
    EXPECT_EQ(path_of(a), (lib.folder("photos") / "a.png").string());

    nlohmann::json locator{{"image_id", a}, {"directory_id", other}, {"library_id", "primary"}};
    answer = reply_json(post("move", {{"image_ids", {locator}}, {"target_directory_id", target}}));
    EXPECT_EQ(answer["moved"], 1) << answer.dump();
    EXPECT_TRUE(fs::exists(lib.folder("sorted") / "x.png"));
    EXPECT_EQ(path_of(a), (lib.folder("photos") / "a.png").string()) << "the other image stays";
    EXPECT_EQ(lib.integer(other, "SELECT COUNT(*) FROM images"), 0);

    // The web client's form: bare ids with their locators beside them as `items`.
    answer =
        reply_json(post("delete", {{"image_ids", {a}},
                                   {"items", {{{"image_id", a}, {"directory_id", dir}, {"library_id", "primary"}}}}}));
    EXPECT_EQ(answer["deleted"], 1) << answer.dump();
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", a)), 0);
    EXPECT_EQ(lib.integer(target, "SELECT COUNT(*) FROM images"), 1) << "the moved twin lives on";
}

TEST_F(Batch, DeleteKeepsAThumbnailAnotherImageStillHolds) {
    auto other = lib.add_directory("other");
    auto a = import_picture("a.png");
    fs::copy_file(lib.folder("photos") / "a.png", lib.folder("other") / "same.png");
    auto twin = lib.import(lib.folder("other") / "same.png", other);
    auto hash = lib.hash_of(dir, a);
    ASSERT_EQ(lib.hash_of(other, twin), hash);

    nlohmann::json first{{"image_id", a}, {"directory_id", dir}};
    auto answer = reply_json(post("delete", {{"image_ids", {first}}, {"delete_files", true}}));
    EXPECT_EQ(answer["deleted"], 1) << answer.dump();
    EXPECT_FALSE(fs::exists(lib.folder("photos") / "a.png"));
    EXPECT_TRUE(fs::exists(lib.thumbnail(hash))) << "the twin still shows it";
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", a)), 0);

    answer = reply_json(post("delete", {{"image_ids", {nlohmann::json{{"image_id", twin}, {"directory_id", other}}}}}));
    EXPECT_EQ(answer["deleted"], 1);
    EXPECT_TRUE(fs::exists(lib.folder("other") / "same.png")) << "files stay unless asked";
    EXPECT_FALSE(fs::exists(lib.thumbnail(hash)));
}

// A record naming a file outside the directory's root (a damaged or hand-edited database) cannot
// make a delete with files remove it; the image's own file goes.
TEST_F(Batch, DeleteWithFilesRemovesOnlyFilesInsideTheDirectorysRoot) {
    auto a = import_picture("a.png");
    const auto outside = lib.folder("elsewhere") / "keep.png";
    fs::create_directories(outside.parent_path());
    fs::copy_file(lib.folder("photos") / "a.png", outside);
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path, file_status) VALUES ({}, '{}', "
                              "'available')",
                              a, outside.string()));
    auto answer = reply_json(post(
        "delete", {{"image_ids", {nlohmann::json{{"image_id", a}, {"directory_id", dir}}}}, {"delete_files", true}}));
    EXPECT_EQ(answer["deleted"], 1) << answer.dump();
    EXPECT_FALSE(fs::exists(lib.folder("photos") / "a.png"));
    EXPECT_TRUE(fs::exists(outside)) << "a file outside the watched folder is never deleted";
}

// A root that cannot be read once the records are gone removes no file and fails the item, not a
// deletion counted as done with its files left behind.
TEST_F(Batch, DeleteWithFilesWhoseRootCannotBeReadFailsTheItemAndRemovesNothing) {
    auto a = import_picture("a.png");
    {
        auto main = lib.library().pool.get();
        ASSERT_TRUE(main);
        fail_reading(main->get(), "watch_directories", "path", fmt::format("id = {}", dir));
    }
    auto answer = reply_json(post(
        "delete", {{"image_ids", {nlohmann::json{{"image_id", a}, {"directory_id", dir}}}}, {"delete_files", true}}));
    EXPECT_EQ(answer["deleted"], 0) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["errors"][0]["error"], "Internal error: Database error: malformed JSON");
    EXPECT_TRUE(fs::exists(lib.folder("photos") / "a.png"));
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM images"), 1) << "the record stays with its file";
}

// A file record that cannot be read fails the item before anything is deleted: records and
// files all stay, rather than the records going while some of their files are left on disk.
TEST_F(Batch, DeleteWithFilesKeepsEverythingWhenAFileRecordCannotBeRead) {
    auto a = import_picture("a.png");
    const auto second = lib.folder("photos") / "a-copy.png";
    fs::copy_file(lib.folder("photos") / "a.png", second);
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path, file_status) VALUES ({}, '{}', "
                              "'available')",
                              a, second.string()));
    const auto bad = lib.integer(dir, "SELECT MAX(id) FROM image_files");
    // The record cannot be read while the image still has its tag link, which goes first when the
    // image is deleted: the records' own delete, through the view to the table, does not fail.
    lib.exec(dir, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, 1)", a));
    fail_reading(lib.dir_db(dir), "image_files", "original_path",
                 fmt::format("id = {} AND EXISTS (SELECT 1 FROM image_tags)", bad));
    lib.exec(dir,
             "CREATE TRIGGER image_files_delete INSTEAD OF DELETE ON image_files BEGIN DELETE FROM stored_image_files "
             "WHERE id = OLD.id; END");
    auto answer = reply_json(post(
        "delete", {{"image_ids", {nlohmann::json{{"image_id", a}, {"directory_id", dir}}}}, {"delete_files", true}}));
    EXPECT_EQ(answer["deleted"], 0) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["errors"][0]["error"], "Internal error: Database error: malformed JSON");
    EXPECT_TRUE(fs::exists(lib.folder("photos") / "a.png"));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM images WHERE id = {}", a)), 1);
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM stored_image_files WHERE image_id = {}", a)), 2);
}

// A record that cannot be read is a database error, not a missing one: for a move's target it
// fails the request, for an image to enqueue its item.
TEST_F(Batch, ARecordThatCannotBeReadIsADatabaseError) {
    auto a = import_picture("a.png");
    auto target = lib.add_directory("sorted");
    fail_reading(lib.dir_db(dir), "image_files", "original_path", "1");
    auto answer = reply_json(post("retag", {{"image_ids", {a}}}));
    EXPECT_EQ(answer["queued"], 0);
    EXPECT_EQ(answer["errors"],
              (nlohmann::json::array({{{"error", "Internal error: Database error: malformed JSON"}, {"id", a}}})));

    auto main = lib.library().pool.get();
    ASSERT_TRUE(main);
    fail_reading(main->get(), "watch_directories", "path", fmt::format("id = {}", target));
    main->release();
    auto reply = post("move", {{"image_ids", {a}}, {"target_directory_id", target}});
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(detail_of(reply), "Database error: malformed JSON");
}

TEST_F(Batch, EnqueueingSkipsTasksThatAlreadyWait) {
    auto a = import_picture("a.png"), b = import_picture("b.png");
    lib.exec(dir, fmt::format("UPDATE image_files SET file_exists = 0 WHERE image_id = {}", b));
    for (std::string route : {"retag", "age-detect", "extract-metadata"}) {
        auto answer = reply_json(post(route, {{"image_ids", {a, a, b}}}));
        EXPECT_EQ(answer["queued"], 1) << route << answer.dump();
        EXPECT_EQ(answer["total_requested"], 3);
        EXPECT_EQ(answer["errors"],
                  (nlohmann::json::array({{{"error", "Not found: No file path found for image"}, {"id", b}}})));
        EXPECT_EQ(answer.contains("success"), route != "extract-metadata");
        EXPECT_EQ(reply_json(post(route, {{"image_ids", {a}}}))["queued"], 0) << route;
    }
}

}  // namespace
}  // namespace mirrowdale::testing
