// Image detail and deletion through the real server.

#include <thread>

#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "support/json_keys.hpp"
#include "support/running_server.hpp"
#include "util/percent_encode.hpp"

namespace mirrowdale::testing {
namespace {

// Drives the single-image routes over HTTP and then looks at the databases and the disk to see
// what each request really did. Every test starts with one generated picture imported into the
// watched directory "photos", with its id and hash kept in the fixture. Requests go to the server
// through get and del, while the test sets up and reads rows through lib, which has its own
// connections to the directory databases, and through exec_main for the library database. Many
// tests damage a table on purpose to see how a failure is answered.
class ImageRecords : public ::testing::Test {
protected:
    void SetUp() override {
        dir = lib.add_directory("photos");
        picture = lib.folder("photos") / "a.png";
        make_picture(picture);
        image = lib.import(picture, dir);
        hash = lib.hash_of(dir, image);
    }
    HttpReply get(const std::string& query) {
        return http_get(server.port(), fmt::format("/api/images/{}{}", image, query));
    }
    HttpReply del(const std::string& query) {
        return http_call(server.port(), make_call("DELETE", fmt::format("/api/images/{}{}", image, query)));
    }
    // Borrows a connection from the library's pool for one call and gives it back on return, so
    // that none is held while a request runs.
    void exec_main(const std::string& sql) {
        auto conn = lib.library().pool.get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().exec(sql)) << sql;
    }

    // The server is declared before lib because lib is built from its state; destruction runs in
    // reverse, so lib's connections close while the server still exists.
    RunningServer server;
    MediaLibrary lib{server.state()};
    std::int64_t dir = 0, image = 0;
    std::filesystem::path picture;
    std::string hash;
};

TEST_F(ImageRecords, DetailCountsEachViewOnce) {
    // Tag names live in the library database, while the links from images to tags live in the
    // directory's own database, so the setup writes to both.
    exec_main("INSERT INTO tags (id, name, category) VALUES (1, 'sky', 'general'), (2, 'ann', 'artist')");
    // Tag 99 has no row in tags; its link must be left out of the reply without failing it.
    lib.exec(dir, fmt::format("UPDATE images SET view_count = 4 WHERE id = {0}; "
                              "INSERT INTO image_tags (image_id, tag_id) VALUES ({0}, 1), ({0}, 2), ({0}, 99)",
                              image));
    // This request names no directory, so the image has to be found by a search; the next one
    // names it.
    auto first = reply_json(get(""));
    auto second = reply_json(get(fmt::format("?directory_id={}", dir)));
    // A reply shows the count from before its own view: 4, then 5, with 6 stored after both.
    EXPECT_EQ(first["view_count"], 4);
    EXPECT_EQ(second["view_count"], 5);
    EXPECT_EQ(lib.integer(dir, "SELECT view_count FROM images"), 6);

    // The full set of keys is compared, so a field added to the reply fails here as well as one
    // removed.
    EXPECT_EQ(keys_of(first),
              words("age_detection_data created_at detected_ages directory_id file_hash file_size file_status "
                    "filename files height id import_source is_favorite library_id max_age min_age model_name "
                    "negative_prompt num_faces original_filename prompt rating seed source_url tags thumbnail_url "
                    "url view_count width"))
        << first;
    EXPECT_EQ(first["tags"], (nlohmann::json::array({{{"category", "artist"}, {"name", "ann"}},
                                                     {{"category", "general"}, {"name", "sky"}}})));
    EXPECT_EQ(first["library_id"], lib.library().uuid);
    EXPECT_EQ(first["directory_id"], dir);
    EXPECT_EQ(first["file_status"], "available");
    EXPECT_EQ(first["url"], fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", image, dir,
                                        util::percent_encode(lib.library().uuid), hash));
}

TEST_F(ImageRecords, DetailRefusals) {
    EXPECT_EQ(detail_of(get("?directory_id=77")), fmt::format("Image {} not found in directory 77", image));
    // Opening an SQLite database can create its file, so an unknown directory id must be refused
    // before anything is opened for it.
    EXPECT_FALSE(std::filesystem::exists(lib.library().directory_dbs.directories_folder() / "77.db"));
    EXPECT_EQ(detail_of(http_get(server.port(), "/api/images/4242")), "Image not found");
    EXPECT_EQ(detail_of(get("?library_id=elsewhere")), "Library 'elsewhere' not found or not mounted");
    EXPECT_EQ(http_get(server.port(), "/api/images/abc").status, 400u);
}

// A row that cannot be read is a database error: neither "not found" nor a detail with fewer tags
// or files, nor an image looked for in another place.
TEST_F(ImageRecords, DetailAnswersARowThatCannotBeReadAsADatabaseError) {
    exec_main("INSERT INTO tags (id, name, category) VALUES (1, 'sky', 'general'), (2, 'ann', 'artist')");
    lib.exec(dir, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({0}, 1), ({0}, 2)", image));
    struct Case {
        bool library_db;
        std::string table, column, where;
    };
    // Each case breaks one column in one table. For image_tags and tags only one of the two rows
    // fails, so a reader that stopped quietly would answer with a shorter tag list.
    const Case cases[] = {
        {false, "images", "filename", "1"},
        {false, "images", "id", "1"},  // without a directory, the search for one fails
        {false, "image_tags", "tag_id", "tag_id = 2"},
        {false, "image_files", "original_path", "1"},
        {true, "tags", "name", "id = 2"},
    };
    for (const auto& c : cases) {
        auto main = lib.library().pool.get();
        ASSERT_TRUE(main);
        auto& connection = c.library_db ? main->get() : lib.dir_db(dir);
        fail_reading(connection, c.table, c.column, c.where);
        // Hands the library connection back before the requests and before exec_main, which draw
        // on the same pool.
        main->release();
        for (const auto& query : {fmt::format("?directory_id={}", dir), std::string()}) {
            auto reply = get(query);
            EXPECT_EQ(reply.status, 500u) << c.table << query << ": " << reply.body;
            EXPECT_EQ(detail_of(reply), "Database error: malformed JSON") << c.table << query;
        }
        // Dropping the view and renaming the table back lets the next case start from intact
        // tables.
        auto back = fmt::format("DROP VIEW {0}; ALTER TABLE stored_{0} RENAME TO {0}", c.table);
        if (c.library_db)
            exec_main(back);
        else
            lib.exec(dir, back);
    }
    // Both tags are readable again, which shows that the cases left the data itself unchanged.
    EXPECT_EQ(reply_json(get(""))["tags"].size(), 2u);
}

// Each view holds one pooled connection at a time: ten at once on a directory of five connections
// all finish instead of waiting on each other for the pool's time-out.
TEST_F(ImageRecords, ParallelViewsOfOneDirectoryAllFinish) {
    // The vector has its full size before the threads start, so the references stay valid and each
    // thread writes only its own element.
    std::vector<HttpReply> replies(10);
    std::vector<std::thread> threads;
    for (auto& reply : replies) threads.emplace_back([&] { reply = get(fmt::format("?directory_id={}", dir)); });
    for (auto& t : threads) t.join();
    for (auto& reply : replies) EXPECT_EQ(reply.status, 200u) << reply.body;
    // Ten parallel views must add exactly ten; a count read and written back in separate steps
    // could lose some.
    EXPECT_EQ(lib.integer(dir, "SELECT view_count FROM images"), 10);
}

TEST_F(ImageRecords, DeletionRemovesRecordsFilesAndTheUnsharedThumbnail) {
    // Checked first, so that the missing thumbnail at the end proves a removal and not that there
    // never was one.
    ASSERT_TRUE(std::filesystem::exists(lib.thumbnail(hash)));
    auto reply = del(fmt::format("?directory_id={}&library_id=primary&delete_file=true", dir));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(reply), (nlohmann::json{{"deleted", true}}));
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM image_files"), 0);
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_FALSE(std::filesystem::exists(lib.thumbnail(hash)));
}

TEST_F(ImageRecords, DeletionNeverUnlinksOutsideTheDirectoryOrThroughALink) {
    TempDir elsewhere("mirrowdale-elsewhere");
    auto outside = elsewhere / "keep.png";
    write_file(outside, "keep");
    auto link = lib.folder("photos") / "link.png";
    std::filesystem::create_symlink(outside, link);
    // Two more file rows lead out of the watched folder: one by a direct path, the other through a
    // symbolic link that itself lies inside.
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path) VALUES ({0}, '{1}'), ({0}, '{2}')",
                              image, outside.string(), link.string()));
    auto reply = del(fmt::format("?directory_id={}&library_id=primary&delete_file=true", dir));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // The picture inside the folder is gone, so the deletion did run and passed over just the
    // other two.
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_EQ(read_file(outside), "keep");
    // is_symlink looks at the link and not at its target, so this shows that the link was not
    // removed either.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(ImageRecords, AFailedDeletionLeavesEverythingInPlace) {
    // The trigger aborts the delete of the image row, which lets the test see whether work on
    // other tables is undone with it.
    lib.exec(dir, "CREATE TRIGGER refuse BEFORE DELETE ON images BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    auto reply = del(fmt::format("?directory_id={}&library_id=primary&delete_file=true", dir));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(detail_of(reply), "Database error: forced failure");
    EXPECT_TRUE(std::filesystem::exists(picture)) << "the media file must survive a failed deletion";
    EXPECT_TRUE(std::filesystem::exists(lib.thumbnail(hash)));
    // The image_files row would be missing if it had been deleted and committed apart from the
    // image row.
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM image_files"), 1) << "the deletes ran in one transaction";
}

// A folder root that cannot be read once the records are gone removes no file, and the request
// answers the error rather than a deletion that left its files behind unsaid.
TEST_F(ImageRecords, ADeletionWhoseRootCannotBeReadRemovesNothing) {
    {
        // The inner scope returns this pooled connection before the request is sent.
        auto main = lib.library().pool.get();
        ASSERT_TRUE(main);
        // Only this directory's path becomes unreadable; its other columns still read normally.
        fail_reading(main->get(), "watch_directories", "path", fmt::format("id = {}", dir));
    }
    auto reply = del(fmt::format("?directory_id={}&library_id=primary&delete_file=true", dir));
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(detail_of(reply), "Database error: malformed JSON");
    EXPECT_TRUE(std::filesystem::exists(picture));
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM images"), 1) << "the record stays with its file";
}

TEST_F(ImageRecords, ASharedHashKeepsItsThumbnail) {
    auto other = lib.add_directory("more");
    // A byte-for-byte copy has the same hash, and the thumbnail path is derived from the hash, so
    // both images use one thumbnail.
    std::filesystem::copy_file(picture, lib.folder("more") / "a.png");
    lib.import(lib.folder("more") / "a.png", other);
    auto reply = del(fmt::format("?directory_id={}&library_id=primary", dir));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(std::filesystem::exists(picture)) << "files stay without delete_file";
    EXPECT_TRUE(std::filesystem::exists(lib.thumbnail(hash)));
}

// Another directory that holds the hash but cannot be asked keeps the thumbnail: the delete itself
// is done and answered, the clean-up waits for a database that can say.
TEST_F(ImageRecords, AHashOtherDatabasesCannotBeAskedForKeepsItsThumbnail) {
    auto other = lib.add_directory("more");
    std::filesystem::copy_file(picture, lib.folder("more") / "a.png");
    lib.import(lib.folder("more") / "a.png", other);
    // Only the other directory's hashes are broken. The image being deleted is still readable, so
    // the failure can touch nothing but the question whether the hash is in use elsewhere.
    fail_reading(lib.dir_db(other), "images", "file_hash", "1 = 1");
    auto reply = del(fmt::format("?directory_id={}&library_id=primary", dir));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(std::filesystem::exists(lib.thumbnail(hash)));
}

TEST_F(ImageRecords, DeletionRefusals) {
    // With both options absent the directory is the one reported; the library is asked for once a
    // directory is given.
    EXPECT_EQ(detail_of(del("")), "directory_id is required");
    EXPECT_EQ(detail_of(del(fmt::format("?directory_id={}", dir))), "library_id is required");
    EXPECT_EQ(detail_of(del("?directory_id=55&library_id=primary")), "Directory not found");
    // The flag takes a proper boolean, so "yes" is refused instead of being read as false.
    EXPECT_EQ(del(fmt::format("?directory_id={}&library_id=primary&delete_file=yes", dir)).status, 400u);
    // A misspelt option is refused, not dropped for a delete that keeps the files.
    for (const auto* unknown : {"delete_files=true", "deleteFile=true", "force=1"}) {
        auto reply = del(fmt::format("?directory_id={}&library_id=primary&{}", dir, unknown));
        EXPECT_EQ(reply.status, 400u) << unknown << ": " << reply.body;
        EXPECT_NE(reply.body.find("unknown field"), std::string::npos) << unknown << ": " << reply.body;
    }
    // After all these refusals the record and the file are still there, so no request was carried
    // out in part.
    EXPECT_EQ(lib.integer(dir, "SELECT COUNT(*) FROM images"), 1);
    EXPECT_TRUE(std::filesystem::exists(picture));
}

TEST_F(ImageRecords, FavouriteTogglesAreNeverLost) {
    auto toggle = [&] {
        return http_call(server.port(),
                         make_call("POST", fmt::format("/api/images/{}/favorite{}", image, MediaLibrary::query(dir))));
    };
    EXPECT_EQ(reply_json(toggle()), (nlohmann::json{{"is_favorite", true}}));
    EXPECT_EQ(reply_json(toggle()), (nlohmann::json{{"is_favorite", false}}));
    std::vector<std::thread> threads;
    // The two toggles above leave the flag unset. Nine more end on set, while one lost toggle
    // would make it eight and end on unset, so the final value reveals a lost update.
    for (int i = 0; i < 9; ++i) threads.emplace_back([&] { EXPECT_EQ(toggle().status, 200u); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lib.integer(dir, "SELECT is_favorite FROM images"), 1) << "nine toggles from unset end set";
}

TEST_F(ImageRecords, ARatingNamesItsDirectoryExactly) {
    auto other = lib.add_directory("more");
    // A different source gives this picture other content, so the two images share an id but not a
    // hash.
    make_picture(lib.folder("more") / "b.png", "testsrc2=size=100x100");
    auto other_image = lib.import(lib.folder("more") / "b.png", other);
    ASSERT_EQ(other_image, image) << "both directories start their ids at 1";
    // The id now exists only in the other directory, so a request that names the first one must
    // find nothing.
    lib.exec(dir, "DELETE FROM images");
    auto rate = [&](const std::string& query) {
        return http_call(server.port(), make_call("PATCH", fmt::format("/api/images/{}/rating{}", image, query)));
    };
    // A named directory is binding: the answer is 404 although a search would find the same id in
    // the other one.
    auto wrong = rate(fmt::format("?rating=x&directory_id={}", dir));
    EXPECT_EQ(wrong.status, 404u);
    EXPECT_EQ(detail_of(wrong), "Image not found");
    EXPECT_EQ(lib.text(other, "SELECT rating FROM images"), "pg") << "another directory's image is left alone";

    EXPECT_EQ(reply_json(rate(fmt::format("?rating=pg13&directory_id={}", other))), (nlohmann::json{{"rating", "pg13"}}));
    // Without a directory the image is searched for, and the only remaining one is in the other
    // directory.
    EXPECT_EQ(reply_json(rate("?rating=r")), (nlohmann::json{{"rating", "r"}})) << "found by the search";
    EXPECT_EQ(lib.text(other, "SELECT rating FROM images"), "r");
    // Ratings are matched by exact case: "pg" is a stored rating, "PG" is refused.
    EXPECT_EQ(detail_of(rate("?rating=PG")), "Invalid rating: PG");
    EXPECT_EQ(rate("").status, 400u);
}

TEST_F(ImageRecords, FileInformationAnswersOnlyForWatchedFiles) {
    auto info = [&](const std::string& path) {
        return http_get(server.port(), "/api/images/media/file-info?path=" + util::percent_encode(path));
    };
    auto inside = reply_json(info(picture.string()));
    EXPECT_EQ(inside["size"], std::filesystem::file_size(picture));
    // The reply gives the canonical path, with symbolic links resolved, which may differ from the
    // one requested.
    EXPECT_EQ(inside["path"], std::filesystem::canonical(picture).string());
    // A file outside, a path that does not exist and a missing name inside the folder all get the
    // same 403 and text, so the reply does not tell these cases apart.
    for (const auto& path : {std::string("/etc/passwd"), std::string("/mirrowdale-no-such/file"),
                             (lib.folder("photos") / "absent.png").string()}) {
        auto reply = info(path);
        EXPECT_EQ(reply.status, 403u) << path;
        EXPECT_EQ(detail_of(reply), "Path is not within a watched directory") << path;
    }
    // The watched folder itself passes the location check and is refused only because it is not a
    // file.
    EXPECT_EQ(detail_of(info(lib.folder("photos").string())), "Path is not a file");
}

}  // namespace
}  // namespace mirrowdale::testing
